/*
 * Checks query parsing, the Values container, path decoding, escaping and path cleaning, mostly
 * through tables of input and expected output. Each table row runs under SCOPED_TRACE, so a
 * failure names its input. Several tests also tie two functions together, such as ParseForm to
 * ParseQuery, Encode to ParseQuery and IsCleanPath to CleanPath.
 */
#include "platform/http/url.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Items = std::vector<Values::Item>;

TEST(ParseQuery, DecodesPairsInOrder) {
    struct Case {
        std::string_view raw;
        Items want;
    };
    // The NUL row gives its length explicitly, since a string built from the bare literal would
    // stop at the zero byte and be empty.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"q=a+b%20c%2Bd", {{"q", "a b c+d"}}},
        {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"x=1=2", {{"x", "1=2"}}},
        {"k%C3%A9=%E2%82%AC", {{"k\xC3\xA9", "\xE2\x82\xAC"}}},
        {"raw=a b", {{"raw", "a b"}}},
        {"nul=%00", {{"nul", std::string("\0", 1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto got = ParseQuery(c.raw);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(got->Items(), c.want);
        auto form = ParseForm(c.raw);
        ASSERT_TRUE(form.ok());
        EXPECT_EQ(form->Items(), c.want);
    }
}

TEST(ParseQuery, RefusesBadEscapesAndSemicolons) {
    struct Case {
        std::string_view raw;
        const ErrorKind* kind;
        std::string_view message;
    };
    // The message quotes at most three characters from the faulty '%': "%g1x" is reported as
    // "%g1", and a cut-off escape as far as it goes.
    const Case cases[] = {
        {"a=%zz", &ErrInvalidEscape, "invalid URL escape \"%zz\""},
        {"a=1&b=%4", &ErrInvalidEscape, "invalid URL escape \"%4\""},
        {"%=1", &ErrInvalidEscape, "invalid URL escape \"%\""},
        {"a=%g1x", &ErrInvalidEscape, "invalid URL escape \"%g1\""},
        {"a=1;b=2", &ErrInvalidSemicolon, "invalid semicolon separator in query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto got = ParseQuery(c.raw);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Is(*c.kind));
        EXPECT_EQ(got.error().Message(), c.message);
    }
    // Reading a request's query drops only what does not parse.
    Values lenient = QueryValues("page=%zz&page=2&x=1;y=2&sort=-id");
    // "x=1;y=2" goes as one piece, since ';' does not separate pairs; nothing of x or y is kept.
    EXPECT_EQ(lenient.Items(), (Items{{"page", "2"}, {"sort", "-id"}}));
    EXPECT_EQ(lenient.Get("page"), "2");
}

TEST(Values, AccessAndEncode) {
    Values v;
    v.Add("b", "x y");
    v.Add("a", "1");
    v.Add("b", "&=");
    EXPECT_EQ(v.Get("b"), "x y");
    EXPECT_EQ(v.All("b"), (std::vector<std::string_view>{"x y", "&="}));
    EXPECT_TRUE(v.Has("a"));
    EXPECT_FALSE(v.Has("c"));
    EXPECT_EQ(v.Get("c"), "");
    // "a" moves ahead of "b", while "x y" stays before "&=" as added; sorting by value as well
    // would swap them.
    EXPECT_EQ(v.Encode(), "a=1&b=x+y&b=%26%3D");
    v.Set("b", "z");
    EXPECT_EQ(v.All("b"), (std::vector<std::string_view>{"z"}));
    v.Del("a");
    EXPECT_EQ(v.Size(), 1u);
    auto round = ParseQuery(v.Encode());
    ASSERT_TRUE(round.ok());
    // One item is left, so the sorting in Encode cannot upset this comparison of order.
    EXPECT_EQ(round->Items(), v.Items());
}

TEST(PercentDecodePath, KeepsPlusAndRefusesBadEscapes) {
    // "%2F%2e%2E" decodes to "/..", which stays in the result: decoding does not clean the path,
    // and hex digits of either case count.
    EXPECT_EQ(*PercentDecodePath("/a%20b/c+d/%2F%2e%2E"), "/a b/c+d//..");
    EXPECT_EQ(*PercentDecodePath("/caf%C3%A9"), "/caf\xC3\xA9");
    EXPECT_EQ(*PercentDecodePath(""), "");
    // In "%%41" the first '%' is the fault, because the character after it is not a hex digit,
    // even though "%41" alone would decode.
    for (std::string_view bad : {"/%", "/%2", "/%zz", "/a%2g", "%%41"}) {
        SCOPED_TRACE(bad);
        auto got = PercentDecodePath(bad);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Is(ErrInvalidEscape));
    }
}

TEST(Escape, PathAndQuery) {
    EXPECT_EQ(EscapePath("/a b/c?d#e%f/caf\xC3\xA9/$&+,:;=@~"),
              "/a%20b/c%3Fd%23e%25f/caf%C3%A9/$&+,:;=@~");
    // Unlike in a path, '/', '&' and '=' are escaped here, and a space becomes '+' instead of
    // "%20".
    EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~"), "a+b%26c%3Dd%2F%C3%A9~");
}

TEST(CleanPath, RootedWithoutDotsOrDoubleSlashes) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Only segments that are exactly "." or ".." are special; "...", "a..b" and ".c" are ordinary
    // names.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//a//b//", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/../../x", "/x"},
        {"/..", "/"},
        {"/.../x", "/.../x"},
        {"/a/b/../../../c/", "/c/"},
        {"/a..b/.c", "/a..b/.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CleanPath(c.in), c.want);
        // Keeps the two functions in step: IsCleanPath must hold just for the rows that CleanPath
        // leaves unchanged.
        EXPECT_EQ(IsCleanPath(c.in), c.in == c.want);
    }
}

}  // namespace
}  // namespace platform::http
