/*
 * Pins down the exact text the tick socket prints and sends, and the rules by which a client's
 * address is taken from forwarding headers. Most tests run a table of inputs and expected results
 * through one function, with the input as the failure message where the result alone would not
 * tell the row. The time zone test changes the environment of the whole process and puts it back
 * to unset at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>

#include "internal/common/proxies.hpp"
#include "internal/common/ws.hpp"

namespace common {
namespace {

TEST(TickWebSocket, NumbersInTheirShortestForm) {
    struct Case {
        double x;
        const char* want;
    };
    // Plain digits hold from 0.0001 up to just below 1e6; outside that range the exponent form
    // takes over, with at least two exponent digits. So 999999.5 stays plain while 1234567 becomes
    // 1.234567e+06.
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
    // An empty field keeps its place, which leaves two spaces in a row.
    EXPECT_EQ(FormatMessage({"ping", "", 0.25}), "{ping  0.25}");
    EXPECT_EQ(FormatMessage({"ping", "2026-05-09T12:40:14Z", 0.5}),
              "{ping 2026-05-09T12:40:14Z 0.5}");
    EXPECT_EQ(FormatMessage({"a\nb", "\r", 1}), "{a\\nb \\r 1}");
}

// A client's text printed on one line: never a line break or a control
// character, never more than 1 KiB and an ellipsis.
TEST(TickWebSocket, PrintableFields) {
    const std::string kib(kMaxPrintedField, 'x');
    struct Case {
        std::string in, want;
    };
    // The explicit length 9 keeps the string with the leading zero byte whole; without it the text
    // would end at that byte.
    const Case cases[] = {
        {"plain äöü", "plain äöü"},
        {"x\n{\"level\":\"FATAL\"}", "x\\n{\"level\":\"FATAL\"}"},
        {"\r\t", "\\r\\t"},
        {std::string("\0\x01\x1f\x7f\x1b[31m", 9), "\\x00\\x01\\x1f\\x7f\\x1b[31m"},
        {kib, kib},
        {kib + "y", kib + "\u2026"},
        // The cut falls inside "ä": it goes whole.
        {kib.substr(1) + "\u00e4", kib.substr(1) + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableField(c.in), c.want) << c.in.substr(0, 40);
    const std::string many = PrintableField(std::string(4'000'000, '\n'));
    // The limit counts bytes of the input, not of the output: 1024 line breaks become 2048
    // characters, and the ellipsis adds its 3 bytes of UTF-8.
    EXPECT_EQ(many.size(), 2 * kMaxPrintedField + 3);
    EXPECT_EQ(many.find('\n'), std::string::npos);
}

TEST(TickWebSocket, TickInTheLocalZone) {
    // 2026-05-09 12:40:14.9 UTC: whole seconds, cut.
    const auto t =
        std::chrono::system_clock::from_time_t(1778330414) + std::chrono::milliseconds(900);
    struct Case {
        const char* tz;
        const char* want;
    };
    // UTC is written as "Z" and not as "+00:00"; the last zone shows that an offset keeps its
    // minutes, 12:40 less 2:30 being 10:10.
    const Case cases[] = {
        {"UTC", "2026-05-09T12:40:14Z"},
        {"Europe/Vienna", "2026-05-09T14:40:14+02:00"},
        {"America/St_Johns", "2026-05-09T10:10:14-02:30"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library read the changed TZ; otherwise a conversion could still use the zone
        // of the row before.
        tzset();
        EXPECT_EQ(TickMessage(t),
                  std::string("{\"timestamp\":\"") + c.want + "\",\"type\":\"server_tick\"}\n");
    }
    unsetenv("TZ");
    tzset();
}

TEST(TrustedProxies, NetworksParsedOrRefused) {
    struct Case {
        const char* text;
        bool ok;
        size_t count;
    };
    // An empty text is an empty list, but an empty item between two commas refuses the whole text.
    // An address without a prefix counts as one network, and prefixes end at 32 for IPv4 and 128
    // for IPv6.
    const Case cases[] = {
        {"", true, 0},
        {"10.0.0.0/8", true, 1},
        {" 10.0.0.0/8 , 192.0.2.7,::1 ", true, 3},
        {"2001:db8::/32", true, 1},
        {"0.0.0.0/0", true, 1},
        {"10.0.0.0/33", false, 0},
        {"2001:db8::/129", false, 0},
        {"10.0.0.0/", false, 0},
        {"10.0.0.0/-1", false, 0},
        {"10.0.0", false, 0},
        {"example.org", false, 0},
        {"10.0.0.1,,10.0.0.2", false, 0},
    };
    for (const auto& c : cases) {
        auto networks = ParseNetworks(c.text);
        EXPECT_EQ(networks.ok(), c.ok) << c.text;
        if (networks.ok()) EXPECT_EQ(networks->size(), c.count) << c.text;
    }
}

TEST(TrustedProxies, ClientFromForwardedFor) {
    const auto trusted = *ParseNetworks("10.1.0.0/16, 2001:db8::/126");
    struct Case {
        const char* peer;
        std::vector<const char*> forwarded;  // header fields in order
        const char* want;
    };
    const Case cases[] = {
        {"192.0.2.1", {"203.0.113.9"}, "192.0.2.1"},  // not a proxy: header ignored
        {"10.1.2.3", {}, "10.1.2.3"},
        {"10.1.2.3", {"203.0.113.9"}, "203.0.113.9"},
        {"10.1.2.3", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
        {"10.1.2.3", {"198.51.100.1, 203.0.113.9, 10.1.0.7"}, "203.0.113.9"},
        {"10.1.2.3", {"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
        {"10.1.2.3", {"10.1.0.8, 10.1.0.7"}, "10.1.0.8"},  // only proxies: the farthest
        {"10.1.2.3", {"198.51.100.1, junk"}, "10.1.2.3"},
        {"10.1.2.3", {"203.0.113.9, junk, 10.1.0.7"}, "10.1.0.7"},
        {"2001:db8::3", {"2001:db8:1::5"}, "2001:db8:1::5"},
        {"2001:db8::4", {"203.0.113.9"}, "2001:db8::4"},  // outside the /126
        {"10.2.0.1", {"203.0.113.9"}, "10.2.0.1"},
    };
    for (const auto& c : cases) {
        platform::http::Header h;
        // Add keeps repeated fields apart, so the row with two fields checks that the later one
        // counts as nearer.
        for (const char* f : c.forwarded) h.Add("X-Forwarded-For", f);
        EXPECT_EQ(ClientHost(c.peer, h, trusted), c.want) << c.peer;
    }
}

}  // namespace
}  // namespace common
