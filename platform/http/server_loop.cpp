// The event loops' threads and their watchdog, which also gives memory back
// after large bodies.
#include <malloc.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/base/affinity.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/server_session.hpp"

namespace platform::http {

namespace {

unsigned orCores(unsigned n, const std::vector<int>& cpus) {
    if (n != 0) return n;
    if (!cpus.empty()) return static_cast<unsigned>(cpus.size());
    return std::max(1U, std::thread::hardware_concurrency());
}

// Connections open at once after which a fall to half of them gives memory back.
constexpr size_t kTrimPeak = 1000;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Server::Impl::Impl(ServerConfig c)
    : config(std::move(c)),
      blocking(WorkerPool::Options{.max_threads = orCores(config.blocking_threads, AllowedCpus()),
                                   .keep_threads = 2}) {
    if (!config.error_log) {
        config.error_log = [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
        };
    }
    if (!config.stall_log) config.stall_log = config.error_log;
    // A loop per core, each bound to its core: a loop thread that stays put
    // keeps the database sessions it talks to on its core too (the scheduler
    // places a woken process beside its waker), so a statement's wake-ups stay
    // local and its caches warm. Unbound, the loops wandered and users/me did
    // 0.43 of pgbench; bound, 0.55.
    const auto cpus = AllowedCpus();
    const bool bind = config.io_threads == 0 && !cpus.empty();
    unsigned n = orCores(config.io_threads, cpus);
    for (unsigned i = 0; i < n; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->index = i;
        if (bind) loop->cpu = cpus[i];
        loops.push_back(std::move(loop));
    }
}

void Server::Impl::logException(const std::exception_ptr& e) const {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logError(std::string("http: connection failed: ") + x.what() + "\n");
    } catch (...) {
        logError("http: connection failed\n");
    }
}

Status Server::Impl::startLoops() {
    try {
        for (auto& loop : loops) {
            loop->thread = std::thread([this, l = loop.get()] {
                if (l->cpu >= 0) BindThreadToCpu(l->cpu);
                for (;;) {
                    try {
                        l->io.run();
                        return;
                    } catch (const std::exception& e) {
                        logError(std::string("http: event loop: ") + e.what() + "\n");
                    }
                }
            });
        }
        watchdog_thread = std::thread([this] { watchdog(); });
    } catch (const std::system_error& e) {
        stopLoops();
        return Error(std::string("http: starting the I/O threads: ") + e.what());
    }
    return {};
}

void Server::Impl::stopLoops() {
    {
        std::lock_guard lk(watchdog_mu);
        watchdog_stop = true;
    }
    watchdog_cv.notify_all();
    if (watchdog_thread.joinable()) watchdog_thread.join();
    for (auto& loop : loops) loop->io.stop();
    for (auto& loop : loops) {
        if (!loop->thread.joinable()) continue;
        if (loop->thread.get_id() == std::this_thread::get_id()) {
            loop->thread.detach();  // destroyed from its own handler
        } else {
            loop->thread.join();
        }
    }
}

// Handlers never block their loop by design; one that does (CPU work outside
// RunBlocking, a blocking call outside WaitFd) stalls every connection of the
// loop. The watchdog only reports it: the handler names itself in the log
// once it lets go of the loop.
void Server::Impl::watchdog() {
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(config.block_warning);
    const auto tick = std::max<std::chrono::nanoseconds>(limit / 4, std::chrono::milliseconds(5));
    std::unique_lock lk(watchdog_mu);
    int64_t last_trim = 0;
    size_t peak_open = 0;
    while (!watchdog_cv.wait_for(lk, tick, [&] { return watchdog_stop; })) {
        int64_t now = steadyNs();
        // A peak of connections leaves their buffers freed in the allocator's
        // arenas: 10,000 idle ones kept about 100 MB resident after they had
        // gone. Trimmed once the count has fallen to half a peak of 1,000 or
        // more.
        const size_t open_now = open.load(std::memory_order_relaxed);
        peak_open = std::max(peak_open, open_now);
        if (peak_open >= kTrimPeak && open_now * 2 <= peak_open) {
            trim_wanted.store(true, std::memory_order_relaxed);
            peak_open = open_now;
        }
        // A large body leaves freed memory in the allocator's arenas, which
        // glibc keeps for reuse: after a burst, hundreds of MB held for good.
        // Trimmed here, off the loops, at most once a second and once more
        // after the burst.
        if (now - last_trim >= 1'000'000'000 && trim_wanted.exchange(false)) {
            last_trim = now;
            ::malloc_trim(0);
        }
        for (auto& loop : loops) {
            std::string report;
            {
                std::lock_guard report_lk(loop->report_mu);
                report.swap(loop->report);
            }
            if (!report.empty()) config.stall_log(report);
            int64_t since = loop->busy_since.load(std::memory_order_relaxed);
            if (since == 0 || now - since < limit.count() ||
                loop->flagged.load(std::memory_order_relaxed)) {
                continue;
            }
            loop->flagged.store(true, std::memory_order_relaxed);
            config.stall_log("http: event loop " + std::to_string(loop->index) +
                             " blocked by a handler for " +
                             std::to_string((now - since) / 1000000) + " ms\n");
        }
    }
}

void Server::Impl::trimMemory() { trim_wanted.store(true, std::memory_order_relaxed); }

void Server::Impl::enroll(Session* s) {
    std::lock_guard lk(sessions_mu);
    sessions.insert(s);
    open.fetch_add(1);
}

void Server::Impl::unregister(Session* s) {
    std::lock_guard lk(sessions_mu);
    sessions.erase(s);
    if (open.fetch_sub(1) == 1) sessions_cv.notify_all();
}

}  // namespace platform::http
