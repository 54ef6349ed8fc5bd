/*
 * Converts between RFC 3339 text and a Time, which pairs a UTC instant in nanoseconds with an
 * offset in seconds. Parsing subtracts the offset from the written clock and formatting adds it
 * back, so the text keeps its local time. The zero time bypasses this arithmetic in both
 * directions and has a fixed text, since year 1 does not fit in 64-bit nanoseconds.
 */
#include "platform/base/time.hpp"

#include <cstdio>

namespace platform {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes the civil date and clock of `t` shifted by its offset.
std::string formatBase(const Time& t, bool with_fraction) {
    auto local = t.utc + seconds(t.offset_seconds);
    // Floor, not truncation, keeps the clock non-negative before 1970: one second before the epoch
    // is 1969-12-31 at 23:59:59.
    auto day = std::chrono::floor<days>(local);
    std::chrono::year_month_day ymd{day};
    nanoseconds in_day = local - day;
    int64_t secs = std::chrono::duration_cast<seconds>(in_day).count();
    int64_t frac = (in_day - seconds(secs)).count();
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (with_fraction && frac != 0) {
        char digits[16];
        // Padding to nine digits keeps the leading zeros: 5'000'000 ns becomes "005000000",
        // trimmed to "005".
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        std::string_view d(digits, 9);
        while (!d.empty() && d.back() == '0') d.remove_suffix(1);
        out += '.';
        out += d;
    }
    if (t.offset_seconds == 0) {
        out += 'Z';
    } else {
        // The sign is split off so that both fields print positive: -19800 gives '-', 5 and 30, or
        // "-05:30".
        int off = t.offset_seconds;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

// Reads exactly count decimal digits at pos. It checks the bounds itself; on false, value may be
// untouched or half read and must not be used.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Time Time::Now() {
    return Time{std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0};
}

// nanos counts from 1970 in UTC; the offset changes only how the instant is written.
Time Time::FromUnixNanos(int64_t nanos, int32_t offset_seconds) {
    return Time{std::chrono::sys_time<nanoseconds>(nanoseconds(nanos)), offset_seconds};
}

// Rounds down, so half a second before 1970 is -1, not 0.
int64_t Time::Unix() const { return std::chrono::floor<seconds>(utc).time_since_epoch().count(); }

std::string Time::FormatRFC3339Nano() const {
    return IsZero() ? std::string(kZeroText) : formatBase(*this, true);
}
std::string Time::FormatRFC3339() const {
    return IsZero() ? std::string(kZeroText) : formatBase(*this, false);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
    auto bad = [&] {
        return Error("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid date-time");
    };
    int year, month, day, hour, minute, second;
    // The order matters: the size test precedes the first direct index. 20 is the 19 characters of
    // date and clock plus at least a zone letter.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return bad();
    }
    std::chrono::year_month_day ymd{std::chrono::year(year),
                                    std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
    if (year == 1 && (s == kZeroText || s == "0001-01-01T00:00:00+00:00")) return Time{};
    // Whole years leave room at both ends for the offset, which can move the instant by almost a
    // day.
    if (year < 1678 || year > 2261) {
        return Error("parsing time \"" + std::string(s) + "\": year out of range");
    }
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
    size_t pos = 19;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first digit is worth 100 ms, so ".5" gives 500'000'000. After nine digits scale is 0
        // and further ones add nothing; the length check then refuses them.
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start || pos - start > 9) return bad();
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The size test guards s[pos + 3]; digits guards its own reads.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad();
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    // Text left over after the zone makes the whole input invalid.
    if (pos != s.size()) return bad();
    auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                 std::chrono::minutes(minute) + seconds(second) + nanoseconds(frac);
    // 14:40:14+02:00 is stored as 12:40:14 UTC with offset 7200.
    return Time{local - seconds(offset), offset};
}

}  // namespace platform
