#pragma once
// Durations written as decimal numbers with units ("15m", "1h30m", "1.5s").
#include <chrono>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform {

// Parses like Go's time.ParseDuration: a sign, then one or more decimal
// numbers each followed by ns, us, µs, ms, s, m or h; "0" alone is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform
