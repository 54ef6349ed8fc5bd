#pragma once
// Faults (C++ exceptions) are programming errors: these keep one from ending
// the process.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include "internal/jsonlog/jsonlog.hpp"
#include "platform/base/error.hpp"

namespace common {

// Runs `fn`; a fault (exception) it raises comes back as an error whose text
// is the fault's value, no error when it returns normally.
template <class F>
platform::Error catchFault(F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return {};
    } catch (const std::exception& e) {
        return platform::Error(e.what());
    } catch (...) {
        return platform::Error("unknown fault");
    }
}

// Whether the graceful stop waits for a background task: a mail does; a task
// that runs for the life of the process (the parliament watcher) does not.
enum class Awaited : bool { kNo, kYes };

// Runs `fn` as a task of its own; a fault in it is logged, never fatal.
void background(jsonlog::Logger& logger, std::function<void()> fn, Awaited awaited = Awaited::kYes);

// Waits until every awaited task started with `background` has ended or `deadline`
// has passed; returns how many still run.
std::size_t waitBackground(std::chrono::steady_clock::time_point deadline);

}  // namespace common
