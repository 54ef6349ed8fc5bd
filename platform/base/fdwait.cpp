#include "platform/base/fdwait.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace platform {

namespace {

thread_local FdWaiter* current_waiter = nullptr;

using Clock = std::chrono::steady_clock;

// poll(2) until `fd` is ready or the deadline passed.
FdReady pollFd(int fd, short events, FdDeadline deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return FdReady::kTimeout;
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

// A plain thread sleeps on a futex.
class ThreadParking final : public Parking {
  public:
    void Wake() noexcept override {
        ready_.store(1, std::memory_order_release);
        // The caller may be gone by now; a wake on its old address wakes nobody.
        ::syscall(SYS_futex, &ready_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    bool Park(FdDeadline deadline) override {
        timespec at{};
        if (deadline) {
            // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures.
            auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                    .count();
            if (ns < 0) ns = 0;
            at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        while (ready_.load(std::memory_order_acquire) == 0) {
            long r = ::syscall(SYS_futex, &ready_, FUTEX_WAIT_BITSET_PRIVATE, 0,
                               deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
            if (r != 0 && errno == ETIMEDOUT) return ready_.load(std::memory_order_acquire) != 0;
        }
        return true;
    }

    void AwaitWake() noexcept override { (void)Park(std::nullopt); }

  private:
    std::atomic<uint32_t> ready_{0};
};

// An eventfd waited on through the waiter that made it.
class EventFdParking final : public Parking {
  public:
    explicit EventFdParking(int fd) : fd_(fd) {}
    ~EventFdParking() override { ::close(fd_); }
    EventFdParking(const EventFdParking&) = delete;
    EventFdParking& operator=(const EventFdParking&) = delete;

    void Wake() noexcept override {
        // The caller leaves only after reading this, so the fd is still there.
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

    bool Park(FdDeadline deadline) override {
        for (;;) {
            FdReady r = WaitFd(fd_, POLLIN, deadline);
            if (r == FdReady::kError) r = pollFd(fd_, POLLIN, deadline);
            if (r == FdReady::kTimeout) return false;
            if (r == FdReady::kError) {
                AwaitWake();
                return true;
            }
            uint64_t value = 0;
            if (::read(fd_, &value, sizeof value) == sizeof value) return true;
        }
    }

    void AwaitWake() noexcept override {
        uint64_t value = 0;
        while (::read(fd_, &value, sizeof value) != sizeof value) {
            (void)pollFd(fd_, POLLIN, std::nullopt);
        }
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<Parking> FdWaiter::NewParking() {
    // Non-blocking, so a Park that raced its wake-up reads again instead of hanging.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<EventFdParking>(fd);
}

void SetCurrentFdWaiter(FdWaiter* waiter) noexcept { current_waiter = waiter; }

FdWaiter* CurrentFdWaiter() noexcept { return current_waiter; }

FdReady WaitFd(int fd, short events, FdDeadline deadline) {
    if (current_waiter != nullptr) return current_waiter->Wait(fd, events, deadline);
    return pollFd(fd, events, deadline);
}

std::unique_ptr<Parking> NewParking() {
    if (current_waiter != nullptr) return current_waiter->NewParking();
    return std::make_unique<ThreadParking>();
}

}  // namespace platform
