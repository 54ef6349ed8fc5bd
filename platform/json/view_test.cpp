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
    for (Value v : root.Get("A").Items()) n += static_cast<int>(v.Int().value_or(1));
    EXPECT_EQ(n, 0);
}

TEST(ViewTest, RefusesWhatIsNotJSON) {
    for (std::string bad : {"", "  ", "{", "[1,]", "<html>", "nul"}) {
        auto doc = Document::Parse(bad);
        EXPECT_FALSE(doc) << bad;
    }
    EXPECT_TRUE(Document::Parse("").error().Is(ErrEmpty));
    auto utf8 = Document::Parse("\"a\xff\"");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->Root().Text(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform::json
