/*
 * Keeps the executor pointer per thread, so installing one leaves work on other threads running
 * inline.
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

}  // namespace platform
