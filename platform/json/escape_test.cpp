/*
 * Runs AppendQuoted over a table of inputs with exact expected outputs, from plain text to
 * malformed UTF-8.
 */
#include "platform/json/escape.hpp"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(AppendQuoted, EscapesForHTMLAndRepairsUTF8) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // The length 6 keeps the leading NUL, which would otherwise end the view at once. Literals are
    // split before "b" and "c" because a hex escape would swallow those letters as digits. F4 90
    // 80 80 would be 0x110000, past the last code point, and its three continuation bytes then
    // fail one by one, hence four replacements.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
        {std::string_view("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                          "\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         R"("a\u2028b\u2029c")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},            // sequence cut short
        {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},  // overlong '/'
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"too big \xf4\x90\x80\x80", R"("too big \ufffd\ufffd\ufffd\ufffd")"},
        {"\xe2\x28\xa1", R"("\ufffd(\ufffd")"},  // bad continuation resumes at the next byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        std::string out = "prefix:";
        // The prefix must survive, which shows that the call appends and does not overwrite.
        AppendQuoted(out, c.in);
        EXPECT_EQ(out, "prefix:" + std::string(c.want));
    }
}

}  // namespace
}  // namespace platform::json
