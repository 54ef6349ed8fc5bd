#pragma once
// Waiting for a file descriptor without knowing who runs the caller.
//
// Libraries that speak a protocol over a non-blocking socket (the database
// client, outgoing HTTP, SMTP) wait through WaitFd. By default it polls, which
// blocks the calling thread. A runtime that runs handlers as coroutines
// installs a waiter for the code it is running, so the same call suspends the
// coroutine and the thread serves others meanwhile.
#include <chrono>
#include <optional>

namespace platform {

enum class FdReady { kReady, kTimeout, kError };

using FdDeadline = std::optional<std::chrono::steady_clock::time_point>;

class FdWaiter {
  public:
    virtual ~FdWaiter() = default;
    // Returns once `fd` has one of `events` (POLLIN, POLLOUT), the deadline
    // passed, or the wait failed (errno set).
    virtual FdReady Wait(int fd, short events, FdDeadline deadline) = 0;
};

// The waiter for the code this thread runs now; nullptr means poll(2).
// A runtime sets it each time it resumes one of its coroutines and clears it
// when the coroutine suspends or ends.
void SetCurrentFdWaiter(FdWaiter* waiter) noexcept;
[[nodiscard]] FdWaiter* CurrentFdWaiter() noexcept;

// Waits through the current waiter, or with poll(2) when there is none.
FdReady WaitFd(int fd, short events, FdDeadline deadline);

}  // namespace platform
