#pragma once
// Waiting for a file descriptor without knowing who runs the caller.
//
// Libraries that speak a protocol over a non-blocking socket (the database
// client, outgoing HTTP, SMTP) wait through WaitFd. By default it polls, which
// blocks the calling thread. A runtime that runs handlers as coroutines
// installs a waiter for the code it is running, so the same call suspends the
// coroutine and the thread serves others meanwhile.
#include <chrono>
#include <memory>
#include <optional>

namespace platform {

enum class FdReady { kReady, kTimeout, kError };

using FdDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A place where one caller waits for a wake-up from another thread, or from
// another coroutine of its own thread.
class Parking {
  public:
    virtual ~Parking() = default;
    // Wakes the parked caller, or lets its next Park return at once. Any
    // thread, at most once; the caller may destroy the Parking as soon as it
    // has seen the wake-up.
    virtual void Wake() noexcept = 0;
    // Whether the wake-up came before the deadline.
    virtual bool Park(FdDeadline deadline) = 0;
    // Returns once Wake has been called, for a caller that knows the wake-up
    // is on its way: a coroutine is suspended meanwhile, a plain thread (or a
    // coroutine being unwound) blocks.
    virtual void AwaitWake() noexcept = 0;
};

class FdWaiter {
  public:
    virtual ~FdWaiter() = default;
    // Returns once `fd` has one of `events` (POLLIN, POLLOUT), the deadline
    // passed, or the wait failed (errno set).
    virtual FdReady Wait(int fd, short events, FdDeadline deadline) = 0;
    // A Parking for the code this waiter runs. By default an eventfd waited
    // on through Wait; nullptr when none could be had.
    virtual std::unique_ptr<Parking> NewParking();
    // Lets the thread run its other ready work before the caller goes on (a
    // coroutine goes to the back of its loop's queue). False when the caller
    // cannot be suspended now; by default it never can.
    virtual bool LetOthersRun() { return false; }
};

// The waiter for the code this thread runs now; nullptr means poll(2).
// A runtime sets it each time it resumes one of its coroutines and clears it
// when the coroutine suspends or ends.
void SetCurrentFdWaiter(FdWaiter* waiter) noexcept;
[[nodiscard]] FdWaiter* CurrentFdWaiter() noexcept;

// Waits through the current waiter, or with poll(2) when there is none.
FdReady WaitFd(int fd, short events, FdDeadline deadline);

// A Parking for the calling code: its waiter's, or a futex when there is no
// waiter. nullptr when none could be had (errno set).
std::unique_ptr<Parking> NewParking();

}  // namespace platform
