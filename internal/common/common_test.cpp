/*
 * Pins the exact text of the WebSocket tick messages: how numbers are printed, how a message is
 * laid out, and how a time point becomes a JSON line in the local zone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>

#include "internal/common/ws.hpp"

namespace common {
namespace {

TEST(TickWebSocket, NumbersInTheirShortestForm) {
    struct Case {
        double x;
        const char* want;
    };
    // The digits are the fewest that read back as the same double. Plain notation holds from
    // 0.0001 up to below a million; outside that range an exponent of at least two digits appears.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {1, "1"},
        {-3, "-3"},
        {123456, "123456"},
        {999999.5, "999999.5"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {1e21, "1e+21"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-300, "1e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.x), c.want) << c.want;
    EXPECT_EQ(FormatMessage({"ping", "", 0.25}), "{ping  0.25}");
    EXPECT_EQ(FormatMessage({"ping", "2026-05-09T12:40:14Z", 0.5}),
              "{ping 2026-05-09T12:40:14Z 0.5}");
}

TEST(TickWebSocket, TickInTheLocalZone) {
    // 2026-05-09 12:40:14.9 UTC: whole seconds, cut.
    const auto t =
        std::chrono::system_clock::from_time_t(1778330414) + std::chrono::milliseconds(900);
    struct Case {
        const char* tz;
        const char* want;
    };
    const Case cases[] = {
        {"UTC", "2026-05-09T12:40:14Z"},
        {"Europe/Vienna", "2026-05-09T14:40:14+02:00"},
        {"America/St_Johns", "2026-05-09T10:10:14-02:30"},
    };
    // The C library caches the zone, so each change of TZ needs tzset before it counts.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(TickMessage(t),
                  std::string("{\"timestamp\":\"") + c.want + "\",\"type\":\"server_tick\"}\n");
    }
    // TZ belongs to the whole process and would otherwise leak into later tests.
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace common
