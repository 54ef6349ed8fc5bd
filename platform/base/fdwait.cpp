#include "platform/base/fdwait.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace platform {

namespace {
thread_local FdWaiter* current_waiter = nullptr;
}

void SetCurrentFdWaiter(FdWaiter* waiter) noexcept { current_waiter = waiter; }

FdWaiter* CurrentFdWaiter() noexcept { return current_waiter; }

FdReady WaitFd(int fd, short events, FdDeadline deadline) {
    if (current_waiter != nullptr) return current_waiter->Wait(fd, events, deadline);
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return FdReady::kTimeout;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return FdReady::kReady;
        if (n == 0 && deadline) continue;  // the loop head reports the timeout
        if (n < 0 && errno != EINTR) return FdReady::kError;
    }
}

}  // namespace platform
