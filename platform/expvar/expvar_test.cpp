/*
 * Checks the registry and its values mainly by comparing the exact text they write. The registry
 * is shared by the whole process, so the fixture empties it around each test. Tests publish names,
 * change the values through the returned pointers and read the document back; the last one runs
 * writers beside readers and checks the totals.
 */
#include "platform/expvar/expvar.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/recorder.hpp"

namespace platform::expvar {
namespace {

class Registry : public testing::Test {
  protected:
    // A name left over from another test would make a later NewInt throw.
    void SetUp() override { ResetForTesting(); }
    void TearDown() override { ResetForTesting(); }
};

TEST_F(Registry, DocumentListsMembersSortedByNameOnePerLine) {
    NewInt("total_requests_received")->Add(3);
    NewInt("total_processing_time_\u03bcs")->Set(1250);
    auto by_status = NewMap("total_responses_sent_by_status");
    by_status->Add("404", 1);
    by_status->Add("200", 1);
    by_status->Add("200", 1);
    NewText("version")->Set("1.0 <rc>");
    NewFloat("ratio")->Set(0.5);
    // The Func's text goes into the document as it is, without quoting.
    Publish("database", std::make_shared<Func>([] { return std::string(R"({"Idle": 0})"); }));

    const std::string doc = Document();
    EXPECT_EQ(doc,
              "{\n"
              "\"database\": {\"Idle\": 0},\n"
              "\"ratio\": 0.5,\n"
              "\"total_processing_time_\u03bcs\": 1250,\n"
              "\"total_requests_received\": 3,\n"
              "\"total_responses_sent_by_status\": {\"200\": 2, \"404\": 1},\n"
              "\"version\": \"1.0 \\u003crc\\u003e\"\n"
              "}\n");
    auto parsed = boost::json::parse(doc).as_object();
    EXPECT_EQ(parsed["total_responses_sent_by_status"].at("200").as_int64(), 2);
    // The angle brackets are escaped in the document but parse back to the original text.
    EXPECT_EQ(parsed["version"].as_string(), "1.0 <rc>");
}

TEST_F(Registry, HandlerAnswersWithTheDocument) {
    NewInt("total_requests_received")->Add(1);
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/debug/vars");
    Handler()(w, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), "{\n\"total_requests_received\": 1\n}\n");
}

// The newline after "{" and the one before "}" are both written even with no members between them.
TEST_F(Registry, EmptyRegistryIsAnEmptyObject) { EXPECT_EQ(Document(), "{\n\n}\n"); }

TEST_F(Registry, FuncsAreEvaluatedAtEachDocument) {
    int calls = 0;
    // The Func holds a reference to the local `calls` until TearDown, so no document may be
    // written after the body ends.
    Publish("timestamp", std::make_shared<Func>([&] { return std::to_string(++calls); }));
    EXPECT_EQ(Document(), "{\n\"timestamp\": 1\n}\n");
    EXPECT_EQ(Document(), "{\n\"timestamp\": 2\n}\n");
}

TEST_F(Registry, PublishingANameTwiceIsAFault) {
    auto first = NewInt("goroutines");
    EXPECT_THROW(NewInt("goroutines"), std::logic_error);
    // The failed second attempt must leave the first value in place.
    EXPECT_EQ(Get("goroutines"), first);
    EXPECT_EQ(Get("missing"), nullptr);
}

TEST_F(Registry, ValuesWriteAsJson) {
    // The cases sit on both sides of the switch to exponent form: 123456 has exponent 5 and 1e6
    // has 6; 0.0001 has -4 and 1.5e-5 has -5.
    struct Case {
        double value;
        const char* json;
    } floats[] = {
        {0, "0"},
        {-2.5, "-2.5"},
        {123456, "123456"},
        {1e6, "1e+06"},
        {0.0001, "0.0001"},
        {1.5e-5, "1.5e-05"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    Float f;
    for (const auto& c : floats) {
        SCOPED_TRACE(c.json);
        f.Set(c.value);
        EXPECT_EQ(f.String(), c.json);
    }
    Int i;
    i.Set(INT64_MIN);
    EXPECT_EQ(i.String(), "-9223372036854775808");
    Text t;
    // The byte 0xff is not valid UTF-8 and is expected as the replacement character.
    t.Set("a\"b\\c\n\xff");
    EXPECT_EQ(t.String(), R"("a\"b\\c\n\ufffd")");
    Map m;
    EXPECT_EQ(m.String(), "{}");
    m.Set("b", std::make_shared<Text>());
    m.AddFloat("a", 0.25);
    m.Add("b", 5);  // not an Int: left alone
    auto inner = std::make_shared<Map>();
    inner->Add("x", 1);
    m.Set("c", inner);
    EXPECT_EQ(m.String(), R"({"a": 0.25, "b": "", "c": {"x": 1}})");
    m.Delete("b");
    EXPECT_EQ(m.String(), R"({"a": 0.25, "c": {"x": 1}})");
}

TEST_F(Registry, ConcurrentAddsAreNeverLost) {
    auto total = NewInt("total");
    auto by_status = NewMap("by_status");
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    const char* keys[] = {"200", "404", "500"};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                total->Add(1);
                // Starting at a different offset per thread spreads the first additions over the
                // keys, so creating a key can race with other additions.
                by_status->Add(keys[(i + t) % 3], 1);
                if (i % 1000 == 0) (void)Document();  // readers alongside the writers
            }
        });
    }
    // Joining first makes the relaxed additions of all threads visible to the checks below.
    for (auto& th : threads) th.join();
    EXPECT_EQ(total->Value(), kThreads * kAdds);
    int64_t sum = 0;
    by_status->Do(
        [&](std::string_view, const Var& v) { sum += dynamic_cast<const Int&>(v).Value(); });
    EXPECT_EQ(sum, kThreads * kAdds);
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        auto v = std::dynamic_pointer_cast<Int>(by_status->Get(key));
        ASSERT_NE(v, nullptr);
        // 20000 is not a multiple of 3, so a thread adds 6666 or 6667 to each key. Four threads
        // give 26664 to 26668, within 4 of 80000 / 3 = 26666.
        EXPECT_NEAR(v->Value(), kThreads * kAdds / 3, kThreads);
    }
}

}  // namespace
}  // namespace platform::expvar
