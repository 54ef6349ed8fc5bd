#include "platform/http/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::http {

// One queue; idle threads sleep on one condition variable. A job finds a
// sleeping thread, or starts one while fewer than max_threads run, or waits
// in the queue for a running one.
struct WorkerPool::State {
    explicit State(Options o) : options(o) {}

    static void Main(const std::shared_ptr<State>& s);

    const Options options;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job*> queue;
    size_t idle = 0;  // threads waiting on cv
    size_t threads = 0;
    bool stopping = false;
};

void WorkerPool::State::Main(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    for (;;) {
        if (!s->queue.empty()) {
            auto* job = s->queue.front();
            s->queue.pop_front();
            lk.unlock();
            job->Run();
            lk.lock();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        bool woken = s->cv.wait_for(lk, s->options.idle_retire,
                                    [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        if (!woken && s->threads > s->options.keep_threads) break;
    }
    --s->threads;
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
}

void WorkerPool::Submit(Job& job) {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    s.queue.push_back(&job);
    if (s.idle >= s.queue.size()) {
        lk.unlock();
        s.cv.notify_one();
        return;
    }
    if (s.threads >= s.options.max_threads) return;  // a running thread takes it
    try {
        std::thread(State::Main, state_).detach();
        ++s.threads;
    } catch (const std::system_error&) {
        if (s.threads > 0) return;  // a running thread takes it later
        s.queue.pop_back();
        throw;  // nothing would ever run the job
    }
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads;
}

}  // namespace platform::http
