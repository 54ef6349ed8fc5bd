#include "internal/common/fault.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/affinity.hpp"

namespace common {

namespace {

// The tasks still running. Never destroyed: a task that outlives the stop's
// deadline still counts itself out while the process ends.
struct Tasks {
    std::mutex mu;
    std::condition_variable done;
    std::size_t running = 0;
};

Tasks& tasks() {
    static auto* t = new Tasks;
    return *t;
}

}  // namespace

void background(jsonlog::Logger& logger, std::function<void()> fn, Awaited awaited) {
    Tasks& t = tasks();
    const bool counted = awaited == Awaited::kYes;
    if (counted) {
        std::lock_guard lk(t.mu);
        ++t.running;
    }
    auto run = [&logger, &t, counted, fn = std::move(fn)] {
        if (platform::Error fault = catchFault(fn)) logger.PrintError(fault);
        if (!counted) return;
        std::lock_guard lk(t.mu);
        if (--t.running == 0) t.done.notify_all();
    };
    // A copy of `run`, which is still needed if no thread starts.
    auto unbound = [run] {
        platform::UnbindThread();  // started by a handler, on its loop's core
        run();
    };
    try {
        std::thread(std::move(unbound)).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: the work (a member's only activation mail)
        // still gets done, on the caller's time.
        logger.PrintError(platform::Error(std::string("background: ") + e.what()));
        run();
    }
}

std::size_t waitBackground(std::chrono::steady_clock::time_point deadline) {
    Tasks& t = tasks();
    std::unique_lock lk(t.mu);
    t.done.wait_until(lk, deadline, [&t] { return t.running == 0; });
    return t.running;
}

}  // namespace common
