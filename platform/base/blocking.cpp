/*
 * Keeps one executor pointer per thread, so installing one affects only the calling thread;
 * without one, StartBlocking returns false and the job has not run.
 */
#include "platform/base/blocking.hpp"

namespace platform {

namespace {
thread_local BlockingExecutor* current_executor = nullptr;
}

void SetCurrentBlockingExecutor(BlockingExecutor* executor) noexcept {
    current_executor = executor;
}

BlockingExecutor* CurrentBlockingExecutor() noexcept { return current_executor; }

bool StartBlocking(void (*job)(void*), void* arg) {
    return current_executor != nullptr && current_executor->Start(job, arg);
}

}  // namespace platform
