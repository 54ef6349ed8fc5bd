#include "platform/http/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/affinity.hpp"

namespace platform::http {
namespace {

struct FnJob final : WorkerPool::Job {
    explicit FnJob(std::function<void()> f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    std::function<void()> fn;
};

// Waits, yielding, until `cond` holds.
template <class F>
void await(F cond) {
    while (!cond()) std::this_thread::yield();
}

// Every job blocks until all have started: only a pool that keeps finding
// (or starting) a thread for each queued job gets through.
TEST(WorkerPool, BlockingJobsAllRunAtOnce) {
    for (size_t n : {1U, 2U, 16U, 64U}) {
        SCOPED_TRACE(n);
        WorkerPool pool;
        std::atomic<size_t> started{0}, finished{0};
        std::vector<std::unique_ptr<FnJob>> jobs;
        for (size_t i = 0; i < n; ++i) {
            jobs.push_back(std::make_unique<FnJob>([&, n] {
                started.fetch_add(1);
                await([&] { return started.load() == n; });
                finished.fetch_add(1);
            }));
            pool.Submit(*jobs.back());
        }
        await([&] { return finished.load() == n; });
        EXPECT_GE(pool.Threads(), n);
    }
}

TEST(WorkerPool, CapQueuesTheRest) {
    WorkerPool pool({.max_threads = 2, .keep_threads = 1});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<FnJob>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.push_back(std::make_unique<FnJob>([&] {
            released.wait();
            done.fetch_add(1);
        }));
        pool.Submit(*jobs.back());
    }
    EXPECT_LE(pool.Threads(), 2U);
    release.set_value();
    std::promise<void> last;
    FnJob marker([&] { last.set_value(); });
    pool.Submit(marker);
    last.get_future().wait();  // queued in order: everything before it has started
    await([&] { return done.load() == 5; });
}

// The thread that went idle last takes the next job: its CPU is the cheapest
// to wake.
TEST(WorkerPool, TheLastIdleThreadTakesTheNextJob) {
    WorkerPool pool;
    std::promise<void> release_first, release_second;
    auto first_released = release_first.get_future().share();
    auto second_released = release_second.get_future().share();
    std::atomic<int> started{0}, done{0};
    std::thread::id second_thread;
    FnJob first([&] {
        started.fetch_add(1);
        first_released.wait();
        done.fetch_add(1);
    });
    FnJob second([&] {
        second_thread = std::this_thread::get_id();
        started.fetch_add(1);
        second_released.wait();
        done.fetch_add(1);
    });
    pool.Submit(first);
    pool.Submit(second);
    await([&] { return started.load() == 2; });
    release_first.set_value();
    await([&] { return done.load() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first thread sleeps
    release_second.set_value();
    await([&] { return done.load() == 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and then the second
    std::promise<std::thread::id> ran_on;
    FnJob next([&] { ran_on.set_value(std::this_thread::get_id()); });
    pool.Submit(next);
    EXPECT_EQ(ran_on.get_future().get(), second_thread);
}

// A job still running when the pool goes away (an upgraded connection) ends
// on its own later.
// Jobs submitted from an event loop, bound to its core, must not inherit that
// binding, or every worker it starts competes for the loop's core.
TEST(WorkerPool, ThreadsStartedFromABoundThreadRunOnEveryCore) {
    const auto cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one core only";
    WorkerPool pool;
    std::atomic<int> seen{0};
    FnJob job([&] {
        cpu_set_t set;
        seen = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    });
    std::thread([&] {
        BindThreadToCpu(cpus.back());
        pool.Submit(job);
    }).join();
    await([&] { return seen.load() != 0; });
    EXPECT_EQ(seen, static_cast<int>(cpus.size()));
}

TEST(WorkerPool, DestroyWhileBusy) {
    std::promise<void> started, release, finished;
    auto released = release.get_future().share();
    FnJob job([&] {
        started.set_value();
        released.wait();
        finished.set_value();
    });
    {
        WorkerPool pool;
        pool.Submit(job);
        started.get_future().wait();
    }
    release.set_value();
    finished.get_future().wait();
}

}  // namespace
}  // namespace platform::http
