#include "platform/http/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::http {

namespace {

// An idle thread looks for work for a moment before it sleeps: under load
// that saves a futex wake and a context switch per job. Only a few spin at a
// time, to bound the CPU they burn.
constexpr size_t kMaxSpinners = 2;
constexpr auto kSpinFor = std::chrono::microseconds(200);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

// Jobs wait in one queue. What keeps every job moving: whenever a job is
// queued while no thread spins or is being woken, one sleeping thread is woken
// (or a new one started); a thread that takes a job while others still wait
// passes that duty on the same way. Waking one at a time keeps a burst of
// short jobs from starting a thread each.
struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;
    };

    explicit State(Options o) : options(o) {}

    static void Main(const std::shared_ptr<State>& s);
    // The next job for a thread; nullptr when it should end. `woken`: the
    // thread was woken (or started) to look at the queue.
    Job* next(bool woken);
    // With mu held.
    Job* tryPop();
    void wakeOne();

    const Options options;
    std::mutex mu;
    std::deque<Job*> queue;
    std::atomic<size_t> queued{0};   // queue.size(), for spinners to watch without the lock
    std::vector<Sleeper*> sleepers;  // most recently asleep last
    size_t spinners = 0;
    size_t waking = 0;  // woken or started, not yet looking
    size_t threads = 0;
    bool stopping = false;
};

WorkerPool::Job* WorkerPool::State::tryPop() {
    if (queue.empty()) return nullptr;
    auto* job = queue.front();
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    if (!queue.empty()) wakeOne();
    return job;
}

void WorkerPool::State::wakeOne() {
    if (spinners > 0 || waking > 0) return;  // someone will look at the queue soon
    if (!sleepers.empty()) {
        auto* s = sleepers.back();
        sleepers.pop_back();
        s->woken = true;
        ++waking;
        s->cv.notify_one();  // under the lock: once released, the sleeper's frame may be gone
        return;
    }
    if (threads >= options.max_threads) return;  // the queue waits for a running thread
    try {
        std::thread(Main, shared_from_this()).detach();
        ++threads;
        ++waking;
    } catch (const std::system_error&) {
        // Out of threads: the queue waits for a running one.
    }
}

WorkerPool::Job* WorkerPool::State::next(bool woken) {
    std::unique_lock lk(mu);
    if (woken) --waking;
    for (;;) {
        if (auto* job = tryPop()) return job;
        if (stopping) return nullptr;
        if (spinners < kMaxSpinners) {
            ++spinners;
            lk.unlock();
            auto until = std::chrono::steady_clock::now() + kSpinFor;
            for (unsigned i = 1; queued.load(std::memory_order_relaxed) == 0; ++i) {
                cpuRelax();
                if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
            }
            lk.lock();
            --spinners;
            if (auto* job = tryPop()) return job;
            if (stopping) return nullptr;
        }
        Sleeper me;
        sleepers.push_back(&me);
        if (!me.cv.wait_for(lk, options.idle_retire, [&] { return me.woken; })) {
            sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &me));
            if (threads > options.keep_threads) return nullptr;
        } else {
            --waking;
        }
    }
}

void WorkerPool::State::Main(const std::shared_ptr<State>& s) {
    for (bool woken = true; auto* job = s->next(woken); woken = false) job->Run();
    std::lock_guard lk(s->mu);
    --s->threads;
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    for (auto* s : state_->sleepers) {
        s->woken = true;
        ++state_->waking;
        s->cv.notify_one();
    }
    state_->sleepers.clear();
}

void WorkerPool::Submit(Job& job) {
    auto& s = *state_;
    std::lock_guard lk(s.mu);
    s.queue.push_back(&job);
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    s.wakeOne();
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads;
}

}  // namespace platform::http
