#pragma once
// A point in time with nanosecond precision and the UTC offset it was read or
// made in, so that texts like "2026-05-09T14:40:14.5+02:00" round-trip.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform {

struct Time {
    std::chrono::sys_time<std::chrono::nanoseconds> utc{};  // the instant
    int32_t offset_seconds = 0;                             // zone offset east of UTC

    static Time Now();  // now, in UTC
    static Time FromUnixNanos(int64_t nanos, int32_t offset_seconds = 0);
    [[nodiscard]] int64_t UnixNanos() const { return utc.time_since_epoch().count(); }
    [[nodiscard]] int64_t Unix() const;
    [[nodiscard]] bool IsZero() const { return utc.time_since_epoch().count() == 0; }
    [[nodiscard]] Time InUTC() const { return Time{utc, 0}; }

    // RFC 3339 with up to nine fraction digits, trailing zeros dropped ("Z" for UTC).
    [[nodiscard]] std::string FormatRFC3339Nano() const;
    // RFC 3339 with whole seconds.
    [[nodiscard]] std::string FormatRFC3339() const;
    // Accepts RFC 3339 date-times with optional fraction and "Z" or ±hh:mm.
    static Result<Time> ParseRFC3339(std::string_view text);

    friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
    friend auto operator<=>(const Time& a, const Time& b) { return a.utc <=> b.utc; }
};

}  // namespace platform
