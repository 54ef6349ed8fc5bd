/*
 * Checks the configuration helpers, the JSON body reader, the path and query parsers and the JSON
 * response writer. No server or database is needed: requests are built in memory and a
 * ResponseRecorder keeps what would have been sent. The larger tests run through tables of cases,
 * and SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>

#include "cmd/molvan/app/application.hpp"
#include "internal/common/config.hpp"
#include "internal/validator/validator.hpp"
#include "platform/http/recorder.hpp"

namespace app {
namespace {

TEST(Config, SplitOriginsAtRunsOfWhiteSpace) {
    EXPECT_EQ(common::SplitOrigins("https://a.test    https://b.test"),
              (std::vector<std::string>{"https://a.test", "https://b.test"}));
    EXPECT_EQ(common::SplitOrigins(" \t https://a.test \n"),
              (std::vector<std::string>{"https://a.test"}));
    // Blank input must give an empty list, not a list holding one empty origin.
    EXPECT_TRUE(common::SplitOrigins("").empty());
    EXPECT_TRUE(common::SplitOrigins("   ").empty());
}

// A password can stand in the user part of a URL, in its query or in a key=value list, and each
// form has its rows. "pa55" has four characters and the mask five, so the mask does not follow the
// password's length. The quoted row holds a space and an escaped quote; stopping at either would
// leave the rest of the password readable.
TEST(Config, MaskDSNHidesPasswords) {
    struct Case {
        const char* dsn;
        const char* masked;
    } cases[] = {
        {"postgres://molvan:pa55@db:5432/molvan?sslmode=disable",
         "postgres://molvan:xxxxx@db:5432/molvan?sslmode=disable"},
        {"postgresql://db/molvan?user=m&password=pa55&sslmode=disable",
         "postgresql://db/molvan?user=m&password=xxxxx&sslmode=disable"},
        {"postgres://molvan@db/molvan", "postgres://molvan@db/molvan"},
        {"host=db user=m password=pa55 dbname=molvan",
         "host=db user=m password=xxxxx dbname=molvan"},
        {"host=db password = 'p a\\'ss' dbname=x", "host=db password = xxxxx dbname=x"},
        {"host=db dbname=x", "host=db dbname=x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        EXPECT_EQ(common::MaskDSN(c.dsn), c.masked);
    }
}

// Target for ReadJSON. The integer field serves the wrong-type row, and JsonFields lists the keys
// that count as known.
struct VoteInput {
    int64_t issue_id = 0;
    std::string title;
    std::vector<std::string> options;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("issue_id", &VoteInput::issue_id),
                               json::Field("title", &VoteInput::title),
                               json::Field("options", &VoteInput::options));
    }
};

TEST(ReadJSON, ErrorTexts) {
    // The text around the letters takes 13 bytes, 11 before them and 2 after, so the body is
    // exactly as long as the limit.
    const std::string big_string =
        "{\"title\": \"" + std::string(common::kMaxJSONBody - 13, 'a') + "\"}";
    ASSERT_EQ(big_string.size(), common::kMaxJSONBody);
    // The row past the limit drops the two closing characters and adds four, which makes 1048578
    // bytes, two too many. In the row with the missing colon the 7 is the 13th character, so
    // positions count from 1. The last row expects the complaint about a second value, not the one
    // about size, although the body is over the limit.
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: accepted
    } cases[] = {
        {"one object", R"({"issue_id": 7})", ""},
        {"trailing white space", "{\"issue_id\": 7}  \n\n", ""},
        {"key in another case", R"({"Title": "x"})", ""},
        {"exactly the limit", big_string, ""},
        {"empty", "", "body must not be empty"},
        {"only white space", "  \n\t ", "body must not be empty"},
        {"two objects", "{}{}", "body must only contain a single JSON value"},
        {"object and garbage", "{} x", "body must only contain a single JSON value"},
        {"cut off", R"({"issue_id": 7)", "body contains badly-formed JSON"},
        {"missing colon", R"({"issue_id" 7})", "body contains badly-formed JSON (at character 13)"},
        {"text for an integer", R"({"issue_id": "7"})",
         "body contains incorrect JSON type for field \"issue_id\""},
        {"not an object", "[1]", "body contains incorrect JSON type (at character 1)"},
        {"unknown key", R"({"issue_id": 1, "nope": 2})", "body contains unknown key \"nope\""},
        {"past the limit", big_string.substr(0, big_string.size() - 2) + "aa\"}",
         "body must not be larger than 1048576 bytes"},
        {"value then more than the limit", "{}" + std::string(common::kMaxJSONBody, ' ') + "{}",
         "body must only contain a single JSON value"},
    };
    // A default Application has a null Logger; that is enough here because ReadJSON uses none of
    // its members.
    Application app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that no field keeps a value from the row before.
        VoteInput in;
        platform::http::ResponseRecorder w;
        platform::http::Request r = platform::http::NewRequest("POST", "/v1/votes", c.body);
        auto st = app.ReadJSON(w, r, in);
        // Success is mapped to the empty text, so one comparison covers accepted and refused
        // bodies.
        EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.error);
    }
}

TEST(RequestHelpers, IdParamAndQueryValues) {
    // Ids start at 1, which leaves 0 free to mark a refusal. The largest int64 is accepted and the
    // next number is refused rather than wrapped; a leading plus passes, but blanks or trailing
    // letters do not.
    struct IdCase {
        const char* param;
        int64_t id;  // 0: refused
    } ids[] = {{"7", 7},
               {"+7", 7},
               {"0", 0},
               {"-4", 0},
               {"abc", 0},
               {"", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {" 7", 0},
               {"7x", 0}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.param);
        platform::http::Request r;
        r.params.Add("id", c.param);
        auto id = common::ReadIDParam(r);
        if (c.id == 0) {
            ASSERT_FALSE(id.ok());
            EXPECT_EQ(id.error().Message(), "invalid id parameter");
        } else {
            ASSERT_TRUE(id.ok());
            EXPECT_EQ(*id, c.id);
        }
    }

    // "abc" gives the default 1 and the only error. An empty page_size counts as absent and gives
    // 20 without an error. Of the two values for n the first, -3, is taken.
    auto qs = platform::http::QueryValues("page=abc&page_size=&sort=-title&n=-3&n=5");
    validator::Validator v;
    EXPECT_EQ(common::ReadInt(qs, "page", 1, v), 1);
    EXPECT_EQ(common::ReadInt(qs, "page_size", 20, v), 20);
    EXPECT_EQ(common::ReadInt(qs, "n", 0, v), -3);
    EXPECT_EQ(v.Errors.size(), 1u);
    EXPECT_EQ(v.Errors["page"], "must be an integer value");
    EXPECT_EQ(common::ReadString(qs, "sort", "id"), "-title");
    EXPECT_EQ(common::ReadString(qs, "page_size", "x"), "x");
    EXPECT_EQ(common::ReadString(qs, "missing", "d"), "d");
}

// An extra header replaces one of the same name, while unrelated headers such as X-Keep stay.
TEST(RequestHelpers, WriteJSONReplacesHeadersAndIndentsWithTabs) {
    platform::http::ResponseRecorder w;
    w.Headers().Add("X-Keep", "1");
    w.Headers().Add("Location", "/old");
    platform::http::Header extra;
    extra.Set("Location", "/v1/issues/7");
    // The keys are given as b, a and expected as a, b in the body, which also ends with a newline.
    common::Envelope env{{"b", 2}, {"a", std::vector<int>{1}}};
    ASSERT_TRUE(common::WriteJSON(w, 201, env, &extra).ok());
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.SentHeaders().Values("Location"), (std::vector<std::string_view>{"/v1/issues/7"}));
    EXPECT_EQ(w.SentHeaders().Get("X-Keep"), "1");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "{\n\t\"a\": [\n\t\t1\n\t],\n\t\"b\": 2\n}\n");
}

}  // namespace
}  // namespace app
