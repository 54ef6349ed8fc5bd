/*
 * Places an instant before, within or after a period, and gives an instant Vienna's UTC offset by
 * the EU summer time rule.
 */
#include "cmd/molvan/web/period.hpp"

#include <chrono>

namespace web {

namespace {

namespace chr = std::chrono;

// 01:00 UTC on the last Sunday of `month` in `year`.
chr::sys_seconds lastSundayOneAm(chr::year year, chr::month month) {
    const chr::sys_days last{chr::year_month_day_last{year, chr::month_day_last{month}}};
    // Weekday subtraction wraps to 0 to 6: 31 March 2025 is a Monday, so one day back gives Sunday
    // the 30th.
    const auto back = (chr::weekday{last} - chr::Sunday).count();
    return chr::sys_days{last - chr::days{back}} + chr::hours{1};
}

}  // namespace

std::string_view votingPhase(const platform::Time& start, const platform::Time& end,
                             const platform::Time& now) {
    // Both limits themselves count as running.
    if (now < start) return "upcoming";
    if (now > end) return "ended";
    return "running";
}

platform::Time inVienna(const platform::Time& t) {
    const auto at = chr::floor<chr::seconds>(t.utc);
    const chr::year year = chr::year_month_day{chr::floor<chr::days>(at)}.year();
    const bool summer =
        at >= lastSundayOneAm(year, chr::March) && at < lastSundayOneAm(year, chr::October);
    // The instant stays; the offset is in seconds.
    return platform::Time{t.utc, summer ? 7200 : 3600};
}

}  // namespace web
