#include "internal/common/fault.hpp"

#include <thread>

namespace common {

void background(jsonlog::Logger& logger, std::function<void()> fn) {
    std::thread([&logger, fn = std::move(fn)] {
        if (platform::Error fault = catchFault(fn)) logger.PrintError(fault);
    }).detach();
}

}  // namespace common
