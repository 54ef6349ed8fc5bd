#pragma once
// A point in time with nanosecond precision and the UTC offset it was read or
// made in, so that texts like "2026-05-09T14:40:14.5+02:00" round-trip.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform {

// The zero Time (default-constructed) stands for "no time" and is written
// and read as 0001-01-01T00:00:00Z; nanosecond instants cannot reach that
// year, so it is kept apart from every instant they can, 1970 included.
struct Time {
    static constexpr std::chrono::sys_time<std::chrono::nanoseconds> kZero{
        std::chrono::nanoseconds(INT64_MIN)};
    static constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

    std::chrono::sys_time<std::chrono::nanoseconds> utc = kZero;  // the instant
    int32_t offset_seconds = 0;                                   // zone offset east of UTC

    static Time Now();  // now, in UTC
    static Time FromUnixNanos(int64_t nanos, int32_t offset_seconds = 0);
    [[nodiscard]] int64_t UnixNanos() const { return utc.time_since_epoch().count(); }
    [[nodiscard]] int64_t Unix() const;
    [[nodiscard]] bool IsZero() const { return utc == kZero; }
    [[nodiscard]] Time InUTC() const { return Time{utc, 0}; }

    // RFC 3339 with up to nine fraction digits, trailing zeros dropped ("Z" for UTC).
    [[nodiscard]] std::string FormatRFC3339Nano() const;
    // RFC 3339 with whole seconds.
    [[nodiscard]] std::string FormatRFC3339() const;
    // Accepts RFC 3339 date-times with optional fraction and "Z" or ±hh:mm,
    // in the years 1678 to 2261, and the zero time.
    static Result<Time> ParseRFC3339(std::string_view text);

    friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
    friend auto operator<=>(const Time& a, const Time& b) { return a.utc <=> b.utc; }
};

}  // namespace platform
