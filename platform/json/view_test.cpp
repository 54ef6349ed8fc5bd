/*
 * Exercises reading JSON both from a whole string and from pieces. The first tests parse literals
 * and walk the result by name, by element and back to compact text, including malformed input and
 * invalid UTF-8. The last one uses Document::Parse as the reference and demands the same outcome
 * from DocumentReader for several piece sizes.
 */
#include "platform/json/view.hpp"

#include <gtest/gtest.h>

#include "platform/json/errors.hpp"

namespace platform::json {
namespace {

TEST(ViewTest, WalksAValue) {
    auto doc = Document::Parse(R"( {"a":[1,"x\u00e9",true,null,{"b":false}],"A":2.5,"a":7} tail)");
    ASSERT_TRUE(doc) << doc.error().Message();
    Value root = doc->Root();
    EXPECT_TRUE(root.IsObject());
    EXPECT_EQ(root.Get("a").Int(), 7);  // the last of a repeated name
    EXPECT_EQ(root.Get("A").Number(), 2.5);
    EXPECT_FALSE(root.Get("A").Int());
    EXPECT_TRUE(root.Get("b").IsAbsent());
    EXPECT_TRUE(root.GetFold("a").IsNumber());
    // End counts from the start of the input, leading blank included, so the rest begins with the
    // blank before tail.
    EXPECT_EQ(doc->Input().substr(doc->End()), " tail");

    auto list = Document::Parse(R"([1,"x\u00e9",true,null,{"b":false},[]])");
    std::vector<Value::Kind> kinds;
    for (Value v : list->Root().Items()) kinds.push_back(v.kind());
    EXPECT_EQ(kinds, (std::vector<Value::Kind>{Value::Kind::kNumber, Value::Kind::kString,
                                               Value::Kind::kTrue, Value::Kind::kNull,
                                               Value::Kind::kObject, Value::Kind::kArray}));
    std::vector<Value> items;
    for (Value v : list->Root().Items()) items.push_back(v);
    EXPECT_EQ(items[1].Text(), "xé");
    EXPECT_EQ(items[4].Get("b").kind(), Value::Kind::kFalse);
    EXPECT_EQ(list->Root().Compact(), R"([1,"xé",true,null,{"b":false},[]])");
    int n = 0;
    // Items of a number must be an empty range. The fallback of 1 makes even an element that is
    // not an integer show up in the sum.
    for (Value v : root.Get("A").Items()) n += static_cast<int>(v.Int().value_or(1));
    EXPECT_EQ(n, 0);
}

TEST(ViewTest, RefusesWhatIsNotJSON) {
    for (std::string bad : {"", "  ", "{", "[1,]", "<html>", "nul"}) {
        auto doc = Document::Parse(bad);
        EXPECT_FALSE(doc) << bad;
    }
    EXPECT_TRUE(Document::Parse("").error().Is(ErrEmpty));
}

// A broken sequence is not merged into one mark: the two bytes E2 82 give two U+FFFD.
TEST(ViewTest, InvalidUTF8ReadsAsOneReplacementPerByte) {
    const std::string kR = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    Case cases[] = {
        {"a\xff", "a" + kR},
        {"\xC0\xAF", kR + kR},                                      // overlong
        {"\xED\xA0\x80", kR + kR + kR},                             // a surrogate
        {"\xF4\x90\x80\x80", kR + kR + kR + kR},                    // beyond U+10FFFF
        {"\xE2\x82", kR + kR},                                      // cut short
        {"\xE2\x82\xAC \\n \xC3\xB6", "\xE2\x82\xAC \n \xC3\xB6"},  // valid, with an escape
        {"x\\u00e9\xff", "x\xC3\xA9" + kR},  // escaped and invalid in one string
    };
    for (const Case& c : cases) {
        // The bad byte is also put in a key, so the search for it in the compact text below covers
        // names as well as strings.
        auto doc = Document::Parse("[\"" + c.in + "\",{\"k\xff\":1}]");
        ASSERT_TRUE(doc) << c.in;
        std::vector<std::string> texts;
        for (Value v : doc->Root().Items()) texts.emplace_back(v.IsString() ? v.Text() : "");
        EXPECT_EQ(texts.at(0), c.want) << c.in;
        EXPECT_EQ(doc->Root().Compact().find("\xff"), std::string::npos);
    }
    auto keyed = Document::Parse("{\"k\xff\":1}");
    // Lookup compares with the repaired name, so the caller has to ask for k followed by U+FFFD.
    EXPECT_EQ(keyed->Root().Get("k" + kR).Int(), 1);
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

// Pieces of every size give what one parse of the whole text gives.
TEST(ViewTest, ReaderInPiecesMatchesParse) {
    // Covers complete values, text after the value, input cut short and input that is not JSON.
    // The bare 123 is complete only at Finish, since further digits could still arrive.
    const std::string inputs[] = {
        R"({"rows":[["a\"b\u00e9",12.5e-3,true,null],[]],"count":128} )",
        "[\"\xC3\xB6\xE2\x82\xAC\",\"x\xff\",-0,1e2]",
        R"( "only a string" trailing <html>)",
        "123",
        R"({"a":[1,2})",
        "<!DOCTYPE html>",
        "",
        R"({"a":"cut short)",
    };
    for (const std::string& in : inputs) {
        auto whole = Document::Parse(in);
        // Size 1 splits each escape and multi-byte character; 64 exceeds the longest input, so it
        // arrives in one piece.
        for (size_t size : {1, 2, 3, 7, 64}) {
            DocumentReader r;
            // The piece is a temporary string that is gone after the call, so Append has to copy
            // it. Empty input reaches Finish without a single Append.
            for (size_t at = 0; at < in.size(); at += size) r.Append(in.substr(at, size));
            EXPECT_EQ(r.Text(), in);
            auto doc = r.Finish();
            ASSERT_EQ(doc.ok(), whole.ok()) << in << " in pieces of " << size;
            if (!doc) {
                EXPECT_EQ(doc.error().Message(), whole.error().Message()) << in;
                continue;
            }
            EXPECT_EQ(doc->Root().Compact(), whole->Root().Compact()) << in << " / " << size;
            EXPECT_EQ(doc->End(), whole->End()) << in;
            EXPECT_EQ(doc->Input(), in);
        }
    }
}

}  // namespace
}  // namespace platform::json
