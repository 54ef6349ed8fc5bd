/*
 * Turns a time point into HTTP date text and back, with no locale or stream involved. Formatting
 * splits the time into calendar and clock parts and appends them at fixed widths. Parsing tries
 * three layouts in turn, each with a new Reader over the whole text; the reads run on regardless
 * and the outcome is tested once at the end, since a failed Reader stays failed. What was read
 * then goes through make, which rejects impossible dates and times.
 */
#include "platform/http/date.hpp"

#include <array>

namespace platform::http {

namespace {

using namespace std::chrono;

// Sunday comes first because FormatHTTPDate indexes this table with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexes are zero-based while chrono months start at 1: make adds 1, FormatHTTPDate subtracts it.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v below 100; a larger one would give a first character past '9'.
void put2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

// A small cursor over the text; every reader fails the whole parse on a mismatch.
struct Reader {
    std::string_view s;
    bool ok = true;

    bool lit(std::string_view l) {
        if (ok && s.substr(0, l.size()) == l) {
            s.remove_prefix(l.size());
        } else {
            ok = false;
        }
        return ok;
    }
    // Takes exactly n digits, no sign or blank, so a result is not negative; the 0 of a failure is
    // dropped once ok is tested.
    int digits(size_t n) {
        int v = 0;
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        for (size_t i = 0; i < n; ++i) {
            char c = s[i];
            if (c < '0' || c > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (c - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    template <size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; ok && i < N; ++i) {
            // A prefix is enough: "Sunday" matches "Sun" in kDays, then the ", " expected next
            // fails on "day" and the text is left to the next layout.
            if (s.substr(0, names[i].size()) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
    // hh:mm:ss
    void clock(int& h, int& m, int& sec) {
        h = digits(2);
        lit(":");
        m = digits(2);
        lit(":");
        sec = digits(2);
    }
};

// mon is the zero-based table index. ymd.ok() refuses days such as 31 Feb; a seconds value of 60
// is refused too.
std::optional<sys_seconds> make(int y, int mon, int d, int h, int m, int s) {
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)},
                       day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

// "<weekday>, DD<sep>Mon<sep>Y hh:mm:ss GMT", the weekday named from `days`,
// the year of `year_digits` digits (two: 1969-2068).
template <size_t N>
std::optional<sys_seconds> parseDayFirst(std::string_view text,
                                         const std::array<std::string_view, N>& days,
                                         std::string_view sep, size_t year_digits) {
    Reader r{text};
    r.name(days);
    r.lit(", ");
    int d = r.digits(2);
    r.lit(sep);
    int mon = r.name(kMonths);
    r.lit(sep);
    int y = r.digits(year_digits);
    r.lit(" ");
    int h = 0;
    int m = 0;
    int s = 0;
    r.clock(h, m, s);
    r.lit(" GMT");
    // Text left over after "GMT" fails the parse as well.
    if (!r.ok || !r.s.empty()) return std::nullopt;
    // 94 becomes 1994, 06 becomes 2006.
    if (year_digits == 2) y += y >= 69 ? 1900 : 2000;
    return make(y, mon, d, h, m, s);
}

}  // namespace

std::string FormatHTTPDate(sys_seconds t) {
    // floor rounds down before 1970 too: one second before the epoch gives 31 Dec 1969, 23:59:59,
    // where truncation would leave a negative remainder.
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    hh_mm_ss hms{t - days};
    std::string out;
    out.reserve(29);
    out += kDays[weekday{days}.c_encoding()];
    out += ", ";
    put2(out, static_cast<unsigned>(ymd.day()));
    out += ' ';
    out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
    out += ' ';
    int y = static_cast<int>(ymd.year());
    put2(out, static_cast<unsigned>(y / 100 % 100));
    put2(out, static_cast<unsigned>(y % 100));
    out += ' ';
    put2(out, static_cast<unsigned>(hms.hours().count()));
    out += ':';
    put2(out, static_cast<unsigned>(hms.minutes().count()));
    out += ':';
    put2(out, static_cast<unsigned>(hms.seconds().count()));
    out += " GMT";
    return out;
}

std::optional<sys_seconds> ParseHTTPDate(std::string_view text) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (auto t = parseDayFirst(text, kDays, " ", 4)) return t;
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (auto t = parseDayFirst(text, kLongDays, "-", 2)) return t;
    {  // Sun Nov  6 08:49:37 1994
        int h = 0;
        int m = 0;
        int s = 0;
        Reader r{text};
        r.name(kDays);
        r.lit(" ");
        int mon = r.name(kMonths);
        r.lit(" ");
        int d = 0;
        // A one-digit day is padded with a second blank ("Nov  6"); "Nov 16" takes the other
        // branch.
        if (!r.s.empty() && r.s.front() == ' ') {
            r.lit(" ");
            d = r.digits(1);
        } else {
            d = r.digits(2);
        }
        r.lit(" ");
        r.clock(h, m, s);
        r.lit(" ");
        int y = r.digits(4);
        if (r.ok && r.s.empty()) return make(y, mon, d, h, m, s);
    }
    return std::nullopt;
}

}  // namespace platform::http
