#include "platform/http/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/affinity.hpp"

namespace platform::http {

// One queue. Each idle thread sleeps on a condition variable of its own, and
// a job wakes the thread that went idle last: on a virtual machine a CPU that
// has just gone idle is far cheaper to wake than one idle for long, and the
// last thread's caches are warm. Failing that a job starts a thread while
// fewer than max_threads run, or waits in the queue for a running one.
struct WorkerPool::State {
    explicit State(Options o) : options(o) {}

    static void Main(const std::shared_ptr<State>& s);

    // An idle thread, on that thread's stack while it is listed.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;
    };

    const Options options;
    std::mutex mu;
    std::vector<Sleeper*> sleepers;  // idle threads not yet woken, the last idle last
    std::deque<Job*> queue;
    size_t threads = 0;
    bool stopping = false;
};

void WorkerPool::State::Main(const std::shared_ptr<State>& s) {
    UnbindThread();  // started by whoever submitted, maybe an event loop bound to its core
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
        Sleeper me;
        s->sleepers.push_back(&me);
        bool woken =
            me.cv.wait_for(lk, s->options.idle_retire, [&] { return me.woken || s->stopping; });
        if (!me.woken) std::erase(s->sleepers, &me);
        if (!woken && s->threads > s->options.keep_threads) break;
    }
    --s->threads;
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    for (auto* sleeper : state_->sleepers) sleeper->cv.notify_one();
}

void WorkerPool::Submit(Job& job) {
    auto& s = *state_;
    std::lock_guard lk(s.mu);
    s.queue.push_back(&job);
    if (!s.sleepers.empty()) {
        // Under the lock: once woken, the sleeper may leave and take its
        // condition variable with it.
        State::Sleeper* last = s.sleepers.back();
        s.sleepers.pop_back();
        last->woken = true;
        last->cv.notify_one();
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
