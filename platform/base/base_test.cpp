/*
 * Tests the error, text, duration and time helpers through their public functions. Quoting, float
 * and duration cases sit in tables, each row pairing an input with its exact expected outcome, so
 * a new case is one more row. Errors and times are checked by direct calls, with the date-times to
 * be rejected listed in a loop. The tests share nothing but one constant error kind, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/duration.hpp"
#include "platform/base/error.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"

namespace platform {
namespace {

// Namespace scope gives the kind one address for the whole run, and Is compares that address.
const ErrorKind kNotFound("record not found");

TEST(Error, KindIsComparedByIdentityThroughWraps) {
    Error e = kNotFound;
    EXPECT_TRUE(e.Is(kNotFound));
    Error wrapped = e.Wrap("loading user");
    EXPECT_EQ(wrapped.Message(), "loading user: record not found");
    EXPECT_TRUE(wrapped.Is(kNotFound));
    // The text is equal but the object is another one, so Is has to answer no.
    const ErrorKind same_text("record not found");
    EXPECT_FALSE(wrapped.Is(same_text));
    // A default-constructed Error has no impl_ and converts to false, meaning no error.
    EXPECT_FALSE(Error());
}

// Messages quote outside text (flag values, JSON keys, template values):
// whatever it holds, the quoted form is printable and reads back unambiguously.
TEST(Quote, EscapesEverythingUnprintable) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"Grüße €", R"("Grüße €")"},            // valid UTF-8 stays
        {"\xc2\x85", R"("\u0085")"},            // a C1 control
        {"\xff\xc3", R"("\xff\xc3")"},          // invalid and cut-off sequences
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not a character
        {"\xc0\xaf", R"("\xc0\xaf")"},          // nor an overlong form
    };
    for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// 1234567 has the decimal exponent 6, so a limit of 6 gives the exponent form and a limit of 21
// plain digits.
TEST(AppendFloat, ShortestTextWithTheExponentFormAtTheCallersLimit) {
    struct Case {
        double v;
        int exponent_from;
        std::string_view want;
    } cases[] = {
        {0, 6, "0"},
        {0.1, 6, "0.1"},
        {0.0001, 6, "0.0001"},
        {0.00001, 6, "1e-05"},
        {123456, 6, "123456"},
        {1234567, 6, "1.234567e+06"},
        {1234567, 21, "1234567"},
        {1e21, 21, "1e+21"},
        {-2.5e-7, 21, "-2.5e-07"},
        {std::nan(""), 6, "NaN"},
        {-std::numeric_limits<double>::infinity(), 6, "-Inf"},
    };
    for (const Case& c : cases) {
        // The leading "=" proves that AppendFloat adds to the string instead of replacing what it
        // holds.
        std::string out = "=";
        AppendFloat(out, c.v, c.exponent_from);
        EXPECT_EQ(out, "=" + std::string(c.want)) << c.v;
    }
}

// Apart from "0", a number needs a unit. 1h30m is 3600 s + 1800 s = 5400 s, hence
// 5'400'000'000'000 ns.
TEST(Duration, ParsesGoStyleDurations) {
    struct Case {
        const char* text;
        bool ok;
        int64_t nanos;
    } cases[] = {
        {"15m", true, 900'000'000'000},
        {"1h30m", true, 5'400'000'000'000},
        {"1.5s", true, 1'500'000'000},
        {"0", true, 0},
        {"-2ms", true, -2'000'000},
        {"300us", true, 300'000},
        {"15", false, 0},
        {"", false, 0},
        {"m", false, 0},
        {"3x", false, 0},
        {".s", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParseDuration(c.text);
        // Ends the test at a mismatch, as reading the count of a failed result would throw.
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->count(), c.nanos);
        }
    }
}

TEST(Time, FormatsAndParsesRfc3339) {
    auto t = Time::ParseRFC3339("2026-05-09T14:40:14.123450000+02:00");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The fraction loses its trailing zeros and the offset is kept; InUTC then moves the clock
    // back two hours, from 14:40:14 to 12:40:14.
    EXPECT_EQ(t->FormatRFC3339Nano(), "2026-05-09T14:40:14.12345+02:00");
    EXPECT_EQ(t->InUTC().FormatRFC3339(), "2026-05-09T12:40:14Z");
    EXPECT_EQ(Time::FromUnixNanos(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
    // In turn: no clock, month 13, no zone, a point without digits, a space for the T, then three
    // well-formed times outside the accepted years.
    for (const char* bad : {"2026-05-09", "2026-13-01T00:00:00Z", "2026-05-09T12:40:14",
                            "2026-05-09T12:40:14.Z", "2026-05-09 12:40:14Z", "0001-01-01T00:00:01Z",
                            "0001-01-02T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Time::ParseRFC3339(bad).ok());
    }
}

// The zero time is the year 1, apart from every instant (1970 included).
TEST(Time, ZeroIsTheYearOne) {
    EXPECT_TRUE(Time{}.IsZero());
    EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());
    // 1678 is the first year the parser accepts besides the zero time.
    EXPECT_LT(Time{}, *Time::ParseRFC3339("1678-01-01T00:00:00Z"));
    EXPECT_EQ(Time{}.FormatRFC3339(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(Time{}.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
    for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"}) {
        auto t = Time::ParseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_TRUE(t->IsZero()) << text;
    }
}

}  // namespace
}  // namespace platform
