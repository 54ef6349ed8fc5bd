/*
 * Checks cookie parsing and formatting mainly through tables of inputs and exact expected results.
 * The request and response paths are tested on top: cookies spread over two fields are collected
 * in order, and a response recorder shows which "Set-Cookie" fields are really added. Each table
 * case runs under a trace message, so a failure shows which entry it came from.
 */
#include "platform/http/cookie.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace platform::http {
namespace {

using namespace std::chrono;

TEST(Cookies, ParsesWellFormedPairsAndSkipsTheRest) {
    struct Want {
        std::string name;
        std::string value;
        bool quoted;
    };
    struct Case {
        std::string_view field;
        std::vector<Want> want;
    };
    // The skipping cases fail for different reasons. In the one starting with "=v", the first pair
    // has an empty name, the next parts are blank, and the value of t is a single quote, which is
    // neither a quoted value nor an allowed byte.
    const Case cases[] = {
        {"a=1; b=2", {{"a", "1", false}, {"b", "2", false}}},
        {"  session=abc.DEF-123_~  ;", {{"session", "abc.DEF-123_~", false}}},
        {"q=\"quoted value\"", {{"q", "quoted value", true}}},
        {"e=; f", {{"e", "", false}, {"f", "", false}}},
        {"bad name=1; ok=2", {{"ok", "2", false}}},
        {"x=a\\b; y=a\"b; z=3", {{"z", "3", false}}},
        {"=v; ;; t=\"", {}},
        {"u=\xC3\xA4; v=1", {{"v", "1", false}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto got = ParseCookies(c.field);
        // Must be an ASSERT: the loop below indexes want by the size of got and would read past
        // its end if parsing returned too many cookies.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].name);
            EXPECT_EQ(got[i].value, c.want[i].value);
            EXPECT_EQ(got[i].quoted, c.want[i].quoted);
        }
    }
}

TEST(Cookies, FromTheRequestAcrossFields) {
    Request r = NewRequest("GET", "/");
    r.header.Add("Cookie", "a=1; s=first");
    // The lower-case field name checks that both spellings are found under "Cookie". The second s
    // checks that Cookies keeps duplicates while GetCookie returns the first.
    r.header.Add("cookie", "s=second; b=2");
    auto all = Cookies(r);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].name, "b");
    auto s = GetCookie(r, "s");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->value, "first");
    // Cookie names, unlike field names, are case-sensitive.
    EXPECT_FALSE(GetCookie(r, "S").has_value());
    EXPECT_FALSE(GetCookie(NewRequest("GET", "/"), "a").has_value());
}

TEST(SetCookie, FormatsAndSanitises) {
    // 2 January 2020, 03:04:05 UTC, the instant spelled out in the expected Expires texts below.
    auto date = sys_days{year{2020} / 1 / 2} + 3h + 4min + 5s;
    struct Case {
        Cookie cookie;
        std::string_view want;
    };
    // Values and paths lose single bytes, while a bad domain or a date before 1601 loses its whole
    // attribute. So "a;b\"c\\d" plus two non-ASCII bytes becomes "abcd", but "bad domain" leaves
    // plain "id=v". The entry with many attributes also fixes their output order.
    const Case cases[] = {
        {{.name = "id", .value = "v"}, "id=v"},
        {{.name = "id", .value = ""}, "id="},
        {{.name = "id", .value = "a b,c"}, "id=\"a b,c\""},
        {{.name = "id", .value = "v", .quoted = true}, "id=\"v\""},
        {{.name = "id", .value = "a;b\"c\\d\xC3\xA4"}, "id=abcd"},
        {{.name = "id", .value = "v", .path = "/a;b"}, "id=v; Path=/ab"},
        {{.name = "id", .value = "v", .domain = ".example.com"}, "id=v; Domain=example.com"},
        {{.name = "id", .value = "v", .domain = "bad domain"}, "id=v"},
        {{.name = "id", .value = "v", .domain = "-a.example"}, "id=v"},
        {{.name = "id", .value = "v", .domain = "127.0.0.1"}, "id=v; Domain=127.0.0.1"},
        {{.name = "id", .value = "v", .domain = "::1"}, "id=v"},
        {{.name = "id", .value = "v", .expires = date},
         "id=v; Expires=Thu, 02 Jan 2020 03:04:05 GMT"},
        {{.name = "id", .value = "v", .expires = sys_days{year{1600} / 1 / 1} + 0s}, "id=v"},
        {{.name = "id", .value = "v", .max_age = 3600}, "id=v; Max-Age=3600"},
        {{.name = "id", .value = "v", .max_age = -1}, "id=v; Max-Age=0"},
        {{.name = "session",
          .value = "abc",
          .path = "/",
          .expires = date,
          .max_age = 60,
          .secure = true,
          .http_only = true,
          .same_site = SameSite::kLax},
         "session=abc; Path=/; Expires=Thu, 02 Jan 2020 03:04:05 GMT; Max-Age=60; HttpOnly; "
         "Secure; "
         "SameSite=Lax"},
        {{.name = "id", .value = "v", .same_site = SameSite::kStrict}, "id=v; SameSite=Strict"},
        {{.name = "id", .value = "v", .same_site = SameSite::kNone}, "id=v; SameSite=None"},
        {{.name = "bad name", .value = "v"}, ""},
        {{.name = "", .value = "v"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatSetCookie(c.cookie), c.want);
    }

    ResponseRecorder w;
    SetCookie(w, {.name = "a", .value = "1"});
    // The semicolon makes this name invalid, so nothing is added, not even an empty field; the two
    // neighbours show that the calls around it still work.
    SetCookie(w, {.name = "bad;", .value = "1"});
    SetCookie(w, {.name = "b", .value = "2"});
    EXPECT_EQ(w.Headers().Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

}  // namespace
}  // namespace platform::http
