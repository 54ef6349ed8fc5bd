#pragma once
// CPU-heavy work (password hashing, key generation, signing) holds whatever
// thread runs it. Such work goes through RunBlocking: a runtime that serves
// many requests on one thread installs an executor that runs the work on a
// thread of a bounded pool and suspends the caller meanwhile, so the thread
// goes on serving others. Without one, the work runs inline.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// What a job does with its thread: compute (a pool as wide as the cores, as
// more threads would only share them), or wait in a blocking call such as a
// host name lookup (a pool of its own, so that a resolver that does not
// answer never holds up the computing).
enum class BlockingKind { kCompute, kWait };

class BlockingExecutor {
  public:
    virtual ~BlockingExecutor() = default;
    // Runs job(arg) elsewhere; returns once it has run. Throws when nothing
    // can run it (no thread could be started).
    virtual void Run(void (*job)(void*), void* arg, BlockingKind kind) = 0;
    // Starts job(arg) elsewhere and returns at once; the job tells its end
    // itself. False when it cannot be started: by default it never can.
    virtual bool Start(void (*job)(void*), void* arg) {
        (void)job;
        (void)arg;
        return false;
    }
};

// The executor for the code this thread runs now; nullptr: run inline. A
// runtime sets it each time it resumes one of its coroutines and clears it
// when the coroutine suspends or ends.
void SetCurrentBlockingExecutor(BlockingExecutor* executor) noexcept;
[[nodiscard]] BlockingExecutor* CurrentBlockingExecutor() noexcept;

// Starts job(arg) through the current executor, for work that overlaps the
// caller's own; false when there is none or it cannot (run it inline then).
bool StartBlocking(void (*job)(void*), void* arg);

// Returns fn()'s result, or rethrows its exception, in the caller.
template <class F>
std::invoke_result_t<F&> RunBlocking(F&& fn, BlockingKind kind = BlockingKind::kCompute) {
    using R = std::invoke_result_t<F&>;
    BlockingExecutor* executor = CurrentBlockingExecutor();
    if (executor == nullptr) return fn();
    struct Call {
        F& fn;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        std::exception_ptr fault;
    } call{fn};
    executor->Run(
        [](void* p) {
            auto& c = *static_cast<Call*>(p);
            try {
                if constexpr (std::is_void_v<R>) {
                    c.fn();
                } else {
                    c.result.emplace(c.fn());
                }
            } catch (...) {
                c.fault = std::current_exception();
            }
        },
        &call, kind);
    if (call.fault) std::rethrow_exception(call.fault);
    if constexpr (!std::is_void_v<R>) return std::move(*call.result);
}

}  // namespace platform
