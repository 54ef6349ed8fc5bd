#pragma once
// Threads for blocking work (CPU-heavy parts of requests). The pool grows on
// demand up to its cap, beyond which jobs queue, and lets threads that stay
// idle for a while retire, keeping a few warm. Idle threads sleep.
#include <chrono>
#include <cstddef>
#include <memory>

namespace platform::http {

class WorkerPool {
  public:
    // A unit of work. The submitter owns it and keeps it alive until Run
    // returns; the pool never touches it afterwards.
    class Job {
      public:
        virtual void Run() = 0;

      protected:
        ~Job() = default;
    };

    struct Options {
        size_t max_threads = 10000;  // beyond this, jobs wait in a queue
        size_t keep_threads = 4;     // idle threads that never retire
        std::chrono::milliseconds idle_retire{std::chrono::seconds(30)};
    };

    WorkerPool() : WorkerPool(Options{}) {}
    explicit WorkerPool(Options options);
    // Idle threads end; busy ones finish the queue first, detached, so a job
    // that never returns cannot block destruction.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::system_error when no thread runs and none could be
    // started: the job would never run.
    void Submit(Job& job);
    [[nodiscard]] size_t Threads() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::http
