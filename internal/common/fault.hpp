#pragma once
// Faults (C++ exceptions) are programming errors: these keep one from ending
// the process.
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

// Runs `fn` as a task of its own; a fault in it is logged, never fatal.
// Nothing waits for the task.
void background(jsonlog::Logger& logger, std::function<void()> fn);

}  // namespace common
