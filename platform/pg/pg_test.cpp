/*
 * Checks, with no database server, how connection strings are accepted and how values are turned
 * to and from the server's text. Inputs sit mostly in tables, and SCOPED_TRACE names the failing
 * input where the loop sets it. Formatters for arrays and timestamps are also checked by parsing
 * their output again, so the two directions must agree. The tests share no state and can run in
 * any order.
 */
#include "platform/pg/pg.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::pg {
namespace {

using Elements = std::vector<std::optional<std::string>>;

// Open fails only on what PQconninfoParse rejects, so an unreachable host or port 1 still gives a
// pool. An empty string passes because libpq has defaults for whatever is left out.
TEST(Open, ChecksTheConnectionStringWithoutConnecting) {
    struct Case {
        std::string dsn;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"host=127.0.0.1 port=1 user=nobody dbname=none sslmode=disable", true},
        {"postgres://u:p@127.0.0.1:1/db?sslmode=disable", true},
        {"host='a b' options='-c x=y'", true},
        {"host", false},
        {"nosuchkey=1", false},
        {"host='unterminated", false},
        {"postgres://[::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto pool = Pool::Open(c.dsn);
        EXPECT_EQ(pool.ok(), c.ok) << (pool ? "" : pool.error().Message());
        if (pool) {
            // The pool counts a connection when a caller acquires one, so zero shows that Open
            // itself made none.
            EXPECT_EQ((*pool)->stats().OpenConnections, 0);
        } else {
            EXPECT_FALSE(pool.error().Message().empty());
        }
    }
}

TEST(Array, ParsesLiterals) {
    struct Case {
        std::string text;
        Elements want;
    };
    // Quoting decides the meaning: bare NULL in either case is a missing element, while "NULL" in
    // quotes is text. Blanks around an element are dropped, and a backslash escapes outside quotes
    // too, so a\,b is the single element a,b.
    const Case cases[] = {
        {"{}", {}},
        {"{a}", {"a"}},
        {"{a,b,c}", {"a", "b", "c"}},
        {R"({"a b","c,d","{x}"})", {"a b", "c,d", "{x}"}},
        {R"({"q\"t","b\\s",""})", {"q\"t", "b\\s", ""}},
        {R"({NULL,null,"NULL",NULLx})", {std::nullopt, std::nullopt, "NULL", "NULLx"}},
        {R"({ a , "b" })", {"a", "b"}},
        {R"({a\,b,c\"d})", {"a,b", "c\"d"}},
        {"{ä,日本}", {"ä", "日本"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParseArray(c.text);
        // A fatal check, because the next line dereferences the result.
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(Array, RefusesBrokenLiterals) {
    // In {a\} the backslash escapes the brace, which leaves the array open. Nested arrays and
    // explicit bounds are valid in PostgreSQL but do not fit a flat list, so they are refused.
    for (std::string_view text : {"", "a", "{", "{a", "{a,}", "{,a}", "{\"a}", "{\"a\"b}", "{a}x",
                                  "{{a},{b}}", "{a\\}", "[1:2]={a,b}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseArray(text));
    }
}

TEST(Array, FormattedLiteralsReadBack) {
    const std::vector<std::string> lists[] = {
        {},
        {""},
        {"NULL", "null"},
        {"a,b", "{c}", "d\"e", "f\\g", " h ", "\\\""},
    };
    for (const auto& list : lists) {
        std::string text = FormatArray(list);
        SCOPED_TRACE(text);
        auto r = ParseArray(text);
        ASSERT_TRUE(r) << r.error().Message();
        // Tells {} from {""}, which have 0 and 1 elements, and keeps the index below within the
        // parsed list.
        ASSERT_EQ(r->size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ((*r)[i], list[i]);
    }
    // The round trip would accept other quoting styles; this fixes the exact text, with even the
    // plain c quoted.
    EXPECT_EQ(FormatArray(std::vector<std::string>{"a\"b", "c"}), R"({"a\"b","c"})");
}

TEST(Bytea, DecodesHex) {
    auto r = ParseByteaHex("\\x00ff7Fa0");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
    auto empty = ParseByteaHex("\\x");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The last input is bytea's escape format. It can be refused because the pool sets
    // bytea_output=hex for its sessions.
    for (std::string_view bad : {"", "\\", "00ff", "\\x0", "\\xgg", "\\000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseByteaHex(bad));
    }
}

TEST(Timestamp, ParsesServerTexts) {
    struct Case {
        std::string text;
        int64_t unix_nanos;
        int32_t offset;
    };
    // The offset is subtracted to reach UTC: 18:10:14 less 19800 seconds (5:30) is 12:40:14. An
    // offset may carry seconds, so +01:39:49 is 3600 + 2340 + 49 = 5989. Without an offset the
    // text is read as UTC, and a bare date as midnight.
    const Case cases[] = {
        {"2026-05-09 12:40:14.123456+00", 1778330414123456000, 0},
        {"2026-05-09 18:10:14.123456+05:30", 1778330414123456000, 19800},
        {"2026-05-09 08:40:14-04", 1778330414000000000, -14400},
        {"1900-01-01 00:00:00+01:39:49", -2208994789000000000, 5989},
        {"2026-05-09T12:40:14.5Z", 1778330414500000000, 0},
        {"2026-05-09 12:40:14.123456789+00", 1778330414123456789, 0},
        {"2026-05-09 12:40:14", 1778330414000000000, 0},
        {"2026-05-09", 1778284800000000000, 0},
        {"1970-01-01 00:00:00+00", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParseTimestamp(c.text);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->UnixNanos(), c.unix_nanos);
        EXPECT_EQ(r->offset_seconds, c.offset);
    }
}

TEST(Timestamp, RefusesWhatTimeCannotHold) {
    // Signed 64-bit nanoseconds around 1970 reach only from 1677 to 2262, so years 1000 and 3000
    // must fail rather than wrap.
    for (std::string_view bad :
         {"infinity", "-infinity", "0044-03-15 12:00:00+00 BC", "1000-01-01 00:00:00+00",
          "3000-01-01 00:00:00+00", "2026-02-30 00:00:00+00", "2026-13-01", "2026-05-09 24:00:00",
          "2026-05-09 12:40", "2026-05-09 12:40:14.", "2026-05-09 12:40:14+0", "2026-05-09x",
          "26-05-09", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseTimestamp(bad));
    }
}

TEST(Timestamp, FormatsForTheServerAndReadsBack) {
    struct Case {
        Time t;
        std::string want;
    };
    // One nanosecond before 1970 must round down to the previous second: 23:59:59.999999999 UTC,
    // shown as 22:59:59.999999999 at -01:00.
    const Case cases[] = {
        {Time::FromUnixNanos(1778330414123456789, 0), "2026-05-09T12:40:14.123456789+00:00"},
        {Time::FromUnixNanos(1778330414000000000, 19800), "2026-05-09T18:10:14+05:30"},
        {Time::FromUnixNanos(-1, -3600), "1969-12-31T22:59:59.999999999-01:00"},
        {Time::FromUnixNanos(-2208994789000000000, 5989), "1900-01-01T00:00:00+01:39:49"},
    };
    for (const auto& c : cases) {
        // Nine fraction digits and an offset with seconds take 38 characters for a four-digit
        // year.
        char buf[40];
        std::string got(buf, FormatTimestamp(c.t, buf));
        EXPECT_EQ(got, c.want);
        auto back = ParseTimestamp(got);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(back->UnixNanos(), c.t.UnixNanos());
        // Equal instants can differ in offset, so the offset needs its own check.
        EXPECT_EQ(back->offset_seconds, c.t.offset_seconds);
    }
}

TEST(Decode, ScalarsAreStrict) {
    int64_t i64 = 0;
    int32_t i32 = 0;
    bool b = false;
    double d = 0;
    // The smallest value has no positive counterpart in 64 bits, so parsing the digits first and
    // negating afterwards would overflow.
    EXPECT_TRUE(Decode("-9223372036854775808", i64));
    EXPECT_EQ(i64, INT64_MIN);
    // One above the 32-bit maximum: the target's width sets the range.
    EXPECT_FALSE(Decode("2147483648", i32));
    EXPECT_FALSE(Decode("12x", i64));
    EXPECT_FALSE(Decode("", i64));
    EXPECT_TRUE(Decode("t", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(Decode("yes", b));
    EXPECT_TRUE(Decode("-Infinity", d));
    EXPECT_TRUE(std::isinf(d) && d < 0);
    std::vector<std::string> list;
    EXPECT_FALSE(Decode("{a,NULL}", list));  // NULL needs optional elements
}

TEST(Param, EncodesValuesAsText) {
    struct Case {
        Param p;
        std::string want;
    };
    const Case cases[] = {
        {Param(int64_t{-42}), "-42"},
        {Param(7), "7"},
        {Param(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Param(true), "t"},
        {Param(false), "f"},
        {Param(0.1), "0.1"},
        {Param("x y"), "x y"},
        {Param(std::vector<std::string>{"a", "b\"c"}), R"({"a","b\"c"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.p.Data(), static_cast<size_t>(c.p.Length())), c.want);
        EXPECT_FALSE(c.p.Binary());
    }
    EXPECT_TRUE(Param(nullptr).IsNull());
    EXPECT_TRUE(Param(std::optional<std::string>()).IsNull());
    // An empty view without a pointer is the empty text, not NULL.
    const Param no_text{std::string_view()};
    EXPECT_FALSE(no_text.IsNull());
    // libpq takes a null value pointer as SQL NULL, so empty text needs a real address.
    EXPECT_NE(no_text.Data(), nullptr);
    EXPECT_EQ(no_text.Length(), 0);
    Param present(std::optional<int64_t>(5));
    EXPECT_EQ(std::string(present.Data(), 1), "5");  // an inline value survives the move
    const std::array<uint8_t, 3> digest{1, 2, 3};
    const Param copied[] = {digest};  // copy-initialised, as in a caller's parameter array
    // Three raw bytes, not the eight characters of \x010203.
    EXPECT_EQ(copied[0].Length(), 3);
    EXPECT_TRUE(copied[0].Binary());
    std::vector<uint8_t> empty;
    // An empty vector's data() may be null, so the pointer alone cannot tell empty from NULL.
    Param bytes(empty);
    EXPECT_FALSE(bytes.IsNull());  // empty bytea, not NULL
    EXPECT_TRUE(bytes.Binary());
}

}  // namespace
}  // namespace platform::pg
