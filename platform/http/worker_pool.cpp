#include "platform/http/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http {

struct WorkerPool::State {
    // One parked thread: Submit puts a job into its slot and wakes it alone.
    struct Worker {
        std::condition_variable cv;
        Job* job = nullptr;
    };

    explicit State(Options o) : options(o) {}

    static void Main(std::shared_ptr<State> s, Job* job);
    Job* next(Worker& w);

    const Options options;
    mutable std::mutex mu;
    std::vector<Worker*> idle;  // parked threads, most recently parked last
    std::deque<Job*> queue;     // jobs waiting for a thread (only at the cap)
    size_t threads = 0;
    bool stopping = false;
};

// Takes the next job from the queue or, after parking, from the worker's slot;
// nullptr means the thread should end.
WorkerPool::Job* WorkerPool::State::next(Worker& w) {
    auto& s = *this;
    std::unique_lock lk(s.mu);
    if (!s.queue.empty()) {
        auto* job = s.queue.front();
        s.queue.pop_front();
        return job;
    }
    if (s.stopping) return nullptr;
    w.job = nullptr;
    s.idle.push_back(&w);
    for (;;) {
        auto deadline = std::chrono::steady_clock::now() + s.options.idle_retire;
        bool woken = w.cv.wait_until(lk, deadline, [&] { return w.job != nullptr || s.stopping; });
        if (w.job != nullptr) return w.job;  // Submit already took us off the idle list
        if (woken || s.threads > s.options.keep_threads) {
            s.idle.erase(std::find(s.idle.begin(), s.idle.end(), &w));
            return nullptr;
        }
    }
}

void WorkerPool::State::Main(std::shared_ptr<State> s, Job* job) {
    Worker w;
    while (job != nullptr) {
        job->Run();
        job = s->next(w);
    }
    std::lock_guard lk(s->mu);
    --s->threads;
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    for (auto* w : state_->idle) w->cv.notify_one();
}

void WorkerPool::Submit(Job& job) {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    if (!s.idle.empty()) {
        auto* w = s.idle.back();
        s.idle.pop_back();
        w->job = &job;
        // Notify under the lock: once unlocked, the worker may run the job,
        // park again and retire, taking its condition variable with it.
        w->cv.notify_one();
        return;
    }
    if (s.threads >= s.options.max_threads) {
        s.queue.push_back(&job);
        return;
    }
    ++s.threads;
    lk.unlock();
    try {
        std::thread(State::Main, state_, &job).detach();
    } catch (const std::system_error&) {
        // Out of threads: the job waits for one of the running ones.
        lk.lock();
        --s.threads;
        s.queue.push_back(&job);
    }
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads;
}

}  // namespace platform::http
