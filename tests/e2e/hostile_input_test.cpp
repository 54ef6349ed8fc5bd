// Text the database cannot store (NUL, invalid UTF-8) sent to every API
// endpoint that takes text: each is the client's error (422 under the field
// or query key), nothing reaches the database, nothing is logged as an error.
// Raw invalid UTF-8 inside JSON is the JSON reader's to replace with U+FFFD
// (stored that way); a lone surrogate escape is badly-formed JSON to it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

namespace json = boost::json;

// The sign-in case with a NUL spells out this same password plus the NUL, so that the extra
// character is the sole reason for its 401.
const std::string kPassword = "pa55word-long";
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The body with one key's value replaced by raw JSON text.
std::string withRaw(const std::string& body, const std::string& key, const std::string& raw) {
    // The quotes belong to the marker because they are replaced along with it; `raw` therefore has
    // to be a complete JSON value with quotes of its own.
    const std::string marker = "\"@@\"";
    auto obj = json::parse(body).as_object();
    obj[key] = "@@";
    std::string out = json::serialize(obj);
    return out.replace(out.find(marker), marker.size(), raw);
}

std::string issue(const std::string& title_raw = "\"Budget\"",
                  const std::string& label_raw = "\"Ja\"") {
    return R"({"title": )" + title_raw +
           R"(, "description": "Soll das Budget steigen?",)"
           R"( "start_time": "2026-01-01T00:00:00Z", "end_time": "2099-01-01T00:00:00Z",)"
           R"( "options": [)" +
           label_raw + R"(, "Nein"]})";
}

class HostileInputTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(db_->Dsn(),
                                           std::vector<std::string>{"-limiter-enabled=false"});
        // In development the first member is an activated admin.
        auto reg = call("POST", "/v1/users", RegistrationJSON("admin@example.org"));
        ASSERT_EQ(reg.status, 201) << reg.body;
        token_ = json::parse(reg.body).at_pointer("/authentication_token/token").as_string();
        auto created = call("POST", "/v1/issues", issue());
        ASSERT_EQ(created.status, 201) << created.body;
        issue_ = "/v1/issues/" +
                 std::to_string(json::parse(created.body).at_pointer("/issue/id").as_int64());
    }
    static void TearDownTestSuite() {
        server_.reset();
        db_.reset();
    }

    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return Fetch(ApiRequest(method, server_->Url(path), token_, body));
    }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
    static std::string token_;
    static std::string issue_;
};

std::unique_ptr<ScratchDatabase> HostileInputTest::db_;
std::unique_ptr<Server> HostileInputTest::server_;
std::string HostileInputTest::token_;
std::string HostileInputTest::issue_;

// The details of a validation answer as "key: message" lines.
std::string details(const json::value& body) {
    std::string out;
    // One line per refused field. As the 422 cases expect a single line, a complaint about a
    // second field would fail the comparison.
    for (const auto& [k, v] : body.at_pointer("/error/details").as_object()) {
        out += std::string(k) + ": " + std::string(v.as_string()) + "\n";
    }
    return out;
}

TEST_F(HostileInputTest, RefusedAtTheDoorOrReplacedByTheReader) {
    const std::string nul = "must not contain NUL characters";
    const std::string utf8 = "must be valid UTF-8";
    struct Case {
        std::string name, method, path, body;
        long status;
        std::string want;  // details of a 422, message of a 400, "/pointer=value" of a success
    };
    std::vector<Case> cases;
    for (const char* key :
         {"username", "phone_number", "country", "email", "name", "alt_name", "address"}) {
        cases.push_back({std::string("registration ") + key, "POST", "/v1/users",
                         withRaw(RegistrationJSON("nul@example.org"), key, R"("a\u0000@b.at")"),
                         422, std::string(key) + ": " + nul + "\n"});
    }
    // Query values: %00, a byte that starts nothing, overlong forms of "/" (%c0%af,
    // %e0%80%af) and of NUL (%c0%80); each refused with its key's fault.
    const std::pair<std::vector<std::string>, std::string> queries[] = {
        {{"issues?title=a%00", "issues?sort=%00", "users?page_size=%00"}, nul},
        {{"issues?title=%ff", "issues?title=%c0%af", "issues?title=%e0%80%af", "issues?page=%ff",
          "users?sort=%c0%80"},
         utf8},
    };
    for (const auto& [targets, fault] : queries) {
        for (const std::string& target : targets) {
            const size_t key = target.find('?') + 1;
            cases.push_back({target, "GET", "/v1/" + target, "", 422,
                             target.substr(key, target.find('=') - key) + ": " + fault + "\n"});
        }
    }
    const std::string signin = "/v1/tokens/authentication";
    cases.insert(
        cases.end(),
        {
            // Passwords keep their own rules: NUL is refused at registration and
            // can never match at sign-in.
            {"registration password", "POST", "/v1/users",
             withRaw(RegistrationJSON("pw@example.org"), "password", R"("pa55\u0000word-long")"),
             422, "password: " + nul + "\n"},
            {"sign-in email", "POST", signin, R"({"email": "a\u0000@b.at", "password": "x"})", 422,
             "email: " + nul + "\n"},
            {"sign-in password", "POST", signin,
             R"({"email": "admin@example.org", "password": "pa55word-long\u0000"})", 401, ""},
            {"issue title", "POST", "/v1/issues", issue(R"("a\u0000")"), 422,
             "title: " + nul + "\n"},
            {"issue description", "POST", "/v1/issues",
             withRaw(issue(), "description", R"("\u0000")"), 422, "description: " + nul + "\n"},
            {"option label", "POST", "/v1/issues", issue("\"Budget\"", R"("J\u0000a")"), 422,
             "options: " + nul + "\n"},
            {"patched title", "PATCH", issue_, R"({"title": "\u0000"})", 422,
             "title: " + nul + "\n"},
            {"patched description", "PATCH", issue_, R"({"description": "x\u0000"})", 422,
             "description: " + nul + "\n"},
            // The JSON reader replaces what it cannot decode; that text is stored.
            {"lone surrogate title", "POST", "/v1/issues", issue(R"("\ud800")"), 400,
             "body contains badly-formed JSON (at character 18)"},
            {"raw invalid title", "POST", "/v1/issues", issue("\"\xff\""), 201,
             "/issue/title=" + kReplacement},
            {"raw invalid label", "POST", "/v1/issues",
             issue("\"L\"",
                   "\"J\xc0\xaf"
                   "a\""),
             201, "/options/0/label=J" + kReplacement + kReplacement + "a"},
            {"patched lone surrogate", "PATCH", issue_, R"({"description": "x\udc00"})", 400,
             "body contains badly-formed JSON (at character 25)"},
            {"patched raw invalid", "PATCH", issue_, "{\"description\": \"\xed\xa0\x80\"}", 200,
             "/issue/description=" + kReplacement + kReplacement + kReplacement},
            {"raw invalid name", "POST", "/v1/users",
             withRaw(RegistrationJSON("ff@example.org"), "name", "\"\xff\""), 201,
             "/user/name=" + kReplacement},
            {"raw invalid sign-in email", "POST", signin,
             "{\"email\": \"\xff@b.at\", \"password\": \"x\"}", 401, ""},
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.method, c.path, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        auto body = json::parse(r.body);
        if (c.status == 422) {
            EXPECT_EQ(body.at_pointer("/error/code").as_int64(), 4221);
            EXPECT_EQ(body.at_pointer("/error/message").as_string(), "validation failed");
            EXPECT_EQ(details(body), c.want);
        } else if (c.status == 400) {
            EXPECT_EQ(body.at_pointer("/error/message").as_string(), c.want);
        } else if (!c.want.empty()) {
            const size_t eq = c.want.find('=');
            EXPECT_EQ(body.at_pointer(c.want.substr(0, eq)).as_string(), c.want.substr(eq + 1));
        }
    }
    // Two members: the admin and the one whose name the reader replaced.
    EXPECT_EQ(db_->Query("SELECT count(*) FROM users"), "2");
    EXPECT_EQ(server_->Proc().Stdout().find(R"("level":"ERROR")"), std::string::npos)
        << server_->Proc().Stdout();
}

}  // namespace
}  // namespace e2e
