/*
 * Checks the two period functions against fixed UTC instants, row by row, with the row's time
 * printed on a failure. No clock is read, so the results do not depend on the day.
 */
#include "cmd/molvan/web/period.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

platform::Time at(std::string_view rfc3339) { return *platform::Time::ParseRFC3339(rfc3339); }

// The pairs one second apart pin both changes to 01:00 UTC. 2027-03-27T23:30Z is already 00:30 on
// the change Sunday in Vienna, yet still CET.
TEST(Period, ViennaOffsetChangesAtOneUtcOnTheLastSundays) {
    const struct {
        std::string_view utc;
        int offset;
    } cases[] = {
        {"2026-01-15T12:00:00Z", 3600}, {"2026-03-29T00:59:59Z", 3600},
        {"2026-03-29T01:00:00Z", 7200}, {"2026-07-01T00:00:00Z", 7200},
        {"2026-10-25T00:59:59Z", 7200}, {"2026-10-25T01:00:00Z", 3600},
        {"2027-03-28T01:00:00Z", 7200}, {"2027-03-27T23:30:00Z", 3600},
        {"2028-10-29T00:30:00Z", 7200}, {"2026-12-31T23:30:00Z", 3600},
    };
    for (const auto& c : cases) {
        const platform::Time t = inVienna(at(c.utc));
        EXPECT_EQ(t.offset_seconds, c.offset) << c.utc;
        EXPECT_EQ(t.utc, at(c.utc).utc) << c.utc;
    }
}

TEST(Period, PhaseOfTheVotingPeriod) {
    // A zero time counts as long past: as a start it gives "running", as an end "ended". The end
    // instant itself still runs; one second later does not.
    const platform::Time none{};
    const platform::Time start = at("2026-05-01T09:30:00Z");
    const platform::Time end = at("2026-06-01T00:00:00Z");
    const struct {
        platform::Time start, end;
        std::string_view now, phase;
    } cases[] = {
        {start, end, "2026-04-30T23:00:00Z", "upcoming"},
        {start, end, "2026-05-01T09:30:00Z", "running"},
        {start, end, "2026-06-01T00:00:00Z", "running"},
        {start, end, "2026-06-01T00:00:01Z", "ended"},
        {none, end, "2020-01-01T00:00:00Z", "running"},
        {start, none, "2030-01-01T00:00:00Z", "ended"},
        {none, none, "2030-01-01T00:00:00Z", "ended"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(votingPhase(c.start, c.end, at(c.now)), c.phase) << c.now;
    }
}

}  // namespace
}  // namespace web
