/*
 * Turns text such as "1h30m" into nanoseconds. After an optional sign, each round of the loop
 * takes a number, a fraction and a unit off the front and adds them to an unsigned total; the sign
 * is applied last. Input that is malformed or out of range gives an error that quotes the whole
 * text.
 */
#include "platform/base/duration.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace platform {

namespace {

struct Unit {
    std::string_view name;
    uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error invalid(std::string_view text) {
    return Error("time: invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number that needs no unit; "+0" and "-0" get here too.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid(text);

    // The magnitude of the smallest int64_t, one more than the largest positive value.
    constexpr uint64_t kMax = uint64_t{1} << 63;
    uint64_t total = 0;
    while (!s.empty()) {
        // Integer part.
        uint64_t whole = 0;
        bool digits = false;
        bool overflow = false;
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            // Tested before multiplying. A flagged number may wrap, but it is thrown away after
            // the loop.
            if (whole > (kMax - 9) / 10) overflow = true;
            whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
            s.remove_prefix(1);
            digits = true;
        }
        if (overflow) return invalid(text);
        // Fraction.
        uint64_t frac = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
                // Digits that no longer fit are read but ignored; they are far below a
                // nanosecond's share.
                if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                    frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
                    scale *= 10;
                }
                s.remove_prefix(1);
                digits = true;
            }
        }
        if (!digits) return invalid(text);
        // Unit.
        size_t n = 0;
        while (n < s.size() && s[n] != '.' && (s[n] < '0' || s[n] > '9')) ++n;
        if (n == 0) return Error("time: missing unit in duration \"" + std::string(text) + "\"");
        std::string_view unit_name = s.substr(0, n);
        s.remove_prefix(n);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits) {
            if (u.name == unit_name) unit = &u;
        }
        if (unit == nullptr) {
            return Error("time: unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                         std::string(text) + "\"");
        }
        // Dividing the limit avoids a product that could wrap. For hours, 2562047 is the largest
        // whole number accepted.
        if (whole > kMax / unit->nanos) return invalid(text);
        uint64_t value = whole * unit->nanos;
        if (frac > 0) {
            // For "1.5s" frac is 5 and scale 10, so 5 * (1e9 / 10) adds 500,000,000 to the
            // 1,000,000,000 of the whole part.
            value += static_cast<uint64_t>(static_cast<double>(frac) *
                                           (static_cast<double>(unit->nanos) / scale));
            if (value > kMax) return invalid(text);
        }
        total += value;
        if (total > kMax) return invalid(text);
    }
    // This magnitude exists only as a negative number.
    if (total == kMax && !negative) return invalid(text);
    // It cannot be held as a positive int64_t and then negated, so the minimum is returned
    // directly.
    auto signed_total = static_cast<int64_t>(total == kMax ? 0 : total);
    if (total == kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

}  // namespace platform
