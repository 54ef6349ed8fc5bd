// The API-only program over real HTTP on its own schema: its settings, the
// home page and static files, the error bodies, the request-body key sets,
// registration through the mailed token to activation, and issue edits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/mail.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Thirteen bytes, inside the 8 to 72 byte range that the field rules test checks. registration()
// stores it and signIn() sends it back, so both must keep using the same value.
const std::string kPassword = "pa55word-long";

// Uses the overload that reports through an error code, so a malformed body fails the test with
// its text shown instead of throwing here. The value returned in that case is null, and a later
// .at() on it throws, which ends the calling test.
json::value parse(const HttpResponse& r) {
    json::error_code ec;
    auto v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
}

// One api process on its own database for the whole suite.
class ApiTest : public ::testing::Test {
  protected:
    // Runs once before the first test. The database has to exist first because the server is
    // started with its DSN. Since the tests share both, rows left by one are visible to the next,
    // which is why they register under UniqueEmail() addresses.
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>("migrations/api");
        server_ = std::make_unique<Server>(db_->Dsn(), SmtpSettings({"-limiter-enabled=false"}),
                                           SmtpEnvironment(), "api");
    }
    // Reverse of the setup order: the server process goes before the database it was started on.
    static void TearDownTestSuite() {
        server_.reset();
        db_.reset();
    }

    // Leaving out the token sends the request without a signed-in user. Cases that need a
    // hand-written Authorization header go through Fetch directly, since only a token can be
    // passed here.
    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& token = "") {
        return Fetch(ApiRequest(method, server_->Url(path), token, body));
    }

    // The address doubles as the username, so a unique address also gives a unique username.
    // alt_name is left out on purpose of neither side: the activation test checks what the server
    // returns for it.
    static std::string registration(const std::string& email) {
        return json::serialize(json::object{{"provider_id", 1},
                                            {"username", email},
                                            {"email", email},
                                            {"password", kPassword},
                                            {"name", "Erika Muster"}});
    }

    // Registers, reads the mailed token and activates; returns the member's id.
    static std::int64_t activatedMember(const std::string& email) {
        auto r = call("POST", "/v1/users", registration(email));
        EXPECT_EQ(r.status, 201) << r.body;
        auto mail = awaitMail(email, 20s);
        EXPECT_TRUE(mail);
        // ASSERT macros need a void function, so a missing mail is reported with EXPECT and
        // signalled by returning 0. Callers check for 0 with ASSERT_NE before they use the id.
        if (!mail) return 0;
        const std::string token = tokenIn(partText(*mail, "text/plain"));
        auto a =
            call("PUT", "/v1/users/activated", json::serialize(json::object{{"token", token}}));
        EXPECT_EQ(a.status, 200) << a.body;
        // The id comes from the registration answer, not from the activation answer, whose status
        // alone is checked.
        return parse(r).at("user").at("id").as_int64();
    }

    // Yields an empty string when sign-in fails, after recording the failure, so the caller goes
    // on with no token. An account that isn't activated yet can sign in as well; the activation
    // test depends on that.
    static std::string signIn(const std::string& email) {
        auto r = call("POST", "/v1/tokens/authentication",
                      json::serialize(json::object{{"email", email}, {"password", kPassword}}));
        EXPECT_EQ(r.status, 201) << r.body;
        if (r.status != 201) return "";
        return std::string(parse(r).at("authentication_token").at("token").as_string());
    }

    // Null until SetUpTestSuite runs and again after TearDownTestSuite. They are static because
    // the suite hooks are static and GoogleTest builds a new fixture object for each test.
    static inline std::unique_ptr<ScratchDatabase> db_;
    static inline std::unique_ptr<Server> server_;
};

TEST_F(ApiTest, SettingsAndVersion) {
    // A second, short-lived process that prints its version and exits; the suite's server is not
    // involved until the health check below.
    Process version(BinaryPath("api"), {"-version"});
    ASSERT_EQ(version.Wait(10s), 0);
    const std::string out = version.Stdout();
    ASSERT_TRUE(out.starts_with("Version:\t")) << out;
    // "Version:\t" is 9 characters, so the label runs from index 9 to the first newline. With
    // "Version:\t1.2\n" the newline is at 12 and the length is 12 - 9 = 3, giving "1.2".
    const std::string label = out.substr(9, out.find('\n') - 9);
    EXPECT_FALSE(label.empty());
    const auto build = out.find("Build time:\t");
    ASSERT_NE(build, std::string::npos);
    // "Build time:\t" takes 12 characters. If only a newline followed, the size would be exactly
    // build + 13 and the check would fail; one character of build time plus the newline makes it
    // build + 14.
    EXPECT_GT(out.size(), build + 13) << "the build time is empty";

    // No -env given: development, and the label as the version.
    auto r = call("GET", "/v1/healthcheck");
    ASSERT_EQ(r.status, 200);
    auto info = parse(r).at("health_check").at("system_info");
    EXPECT_EQ(info.at("environment"), "development");
    EXPECT_EQ(info.at("version").as_string(), label);

    // The same label has to appear here too, so the three places that show a version cannot drift
    // apart.
    auto vars = parse(call("GET", "/debug/vars"));
    EXPECT_EQ(vars.at("version").as_string(), label);
}

TEST_F(ApiTest, HomePageStaticFilesAndErrorBodies) {
    auto home = call("GET", "/");
    ASSERT_EQ(home.status, 200);
    // Only the start is compared, which leaves room for a charset parameter after the media type.
    EXPECT_TRUE(home.Header("Content-Type").starts_with("text/html"))
        << home.Header("Content-Type");
    EXPECT_NE(home.body.find("/static/css/main.css"), std::string::npos);
    // The server's output arrives separately from the HTTP answer, so the test waits up to 5
    // seconds for a line ending in a slash rather than reading the output once.
    EXPECT_TRUE(server_->Proc().WaitForStdout("/\n", 5s));

    auto css = call("GET", "/static/css/main.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_TRUE(css.Header("Content-Type").starts_with("text/css"));
    // The redirect itself is under test: the 301 and its Location must reach the test instead of
    // the page behind them.
    auto bare = Fetch({.url = server_->Url("/static")});
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(bare.Header("Location"), "/static/");

    struct Case {
        std::string method, path;
        std::vector<std::string> headers;
        long status;
        std::string error;
    };
    // The two 401 messages tell different situations apart. A malformed Authorization header is
    // refused even on the home page, which answers 200 without one, while a missing header only
    // matters on resources that need a user. GET on /v1/users gives 405, not 404, because the path
    // exists for POST.
    const std::vector<Case> cases = {
        {"GET", "/favicon.ico", {}, 404, "the requested resource could not be found"},
        {"GET", "/v1/users", {}, 405, "the GET method is not supported for this resource"},
        {"GET", "/v1/issues/1/pubkey", {}, 404, "the requested resource could not be found"},
        {"POST", "/v1/votes", {}, 404, "the requested resource could not be found"},
        {"GET", "/", {"Authorization: Bearer"}, 401, "invalid or missing authentication token"},
        {"GET", "/", {"Authorization: Basic abc"}, 401, "invalid or missing authentication token"},
        {"GET", "/v1/issues", {}, 401, "you must be authenticated to access this resource"},
        {"DELETE", "/v1/users/1", {}, 401, "you must be authenticated to access this resource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = Fetch({.method = c.method, .url = server_->Url(c.path), .headers = c.headers});
        EXPECT_EQ(r.status, c.status) << r.body;
        // Comparing the whole object means an additional key beside "error" fails the case too.
        EXPECT_EQ(parse(r), (json::object{{"error", c.error}})) << r.body;
    }
}

TEST_F(ApiTest, UnknownKeysAreRefused) {
    struct Case {
        std::string method, path, body, key;
    };
    // The key sets belong to the single endpoint: "email" is accepted for registration but unknown
    // for activation. The first body also lacks required fields, yet 400 is expected instead of
    // 422, so unknown keys are refused before the field rules run.
    const std::vector<Case> cases = {
        {"POST", "/v1/users", R"({"email":"a@b.at","phone_number":"1"})", "phone_number"},
        {"POST", "/v1/users", R"({"country":"AT"})", "country"},
        {"PUT", "/v1/users/activated", R"({"token":"x","email":"a@b.at"})", "email"},
        {"POST", "/v1/tokens/authentication", R"({"email":"a@b.at","name":"A"})", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(parse(r).at("error").as_string(), "body contains unknown key \"" + c.key + "\"");
    }
}

TEST_F(ApiTest, FieldRulesAnswer422WithTheMessagesThemselves) {
    struct Case {
        std::string path, body;
        json::object errors;
    };
    const std::string ok = UniqueEmail("rules");
    // The lengths sit just outside the limits: 7 bytes where 8 are needed, 73 where 72 are
    // allowed. The last two bodies both lack a username, but it is reported only with provider_id
    // 1; with 7 the answer names the provider and the password alone.
    const std::vector<Case> cases = {
        // Sign-in rules answer before any credential is looked at.
        {"/v1/tokens/authentication",
         R"({"email":"nobody@example.org","password":"1234567"})",
         {{"password", "must be at least 8 bytes long"}}},
        {"/v1/tokens/authentication",
         R"({"email":"not-an-address","password":"12345678"})",
         {{"email", "must be a valid email address"}}},
        // Registration: a broken e-mail address is reported alone.
        {"/v1/users",
         R"({"provider_id":7,"email":"x","password":"1"})",
         {{"email", "must be a valid email address"}}},
        {"/v1/users",
         json::serialize(json::object{{"provider_id", 7}, {"email", ok}, {"password", "1"}}),
         {{"provider_id", "must be 1"}, {"password", "must be at least 8 bytes long"}}},
        {"/v1/users",
         json::serialize(
             json::object{{"provider_id", 1}, {"email", ok}, {"password", std::string(73, 'p')}}),
         {{"username", "must be provided"}, {"password", "must not be more than 72 bytes long"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = call("POST", c.path, c.body);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(parse(r), (json::object{{"error", c.errors}})) << r.body;
    }
    // Expects an empty table in the shared database, so it holds only while no earlier test
    // registers anyone. A test that registers a member has to be declared after this one.
    EXPECT_EQ(db_->Query("SELECT count(*) FROM users"), "0") << "nothing was registered";
    // The same unregistered address as in the first case, now with an 8-byte password. It passes
    // the field rules and so gets as far as the credentials, which turns 422 into 401.
    auto wrong = call("POST", "/v1/tokens/authentication",
                      R"({"email":"nobody@example.org","password":"12345678"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(parse(wrong).at("error"), "invalid authentication credentials");
}

// Text the database cannot store is the client's error under its key; nothing
// reaches the database and nothing is logged as an error.
TEST_F(ApiTest, TextTheDatabaseCannotStoreIsRefused) {
    // activatedMember() reads its token from a delivered mail, so the test cannot run without the
    // mail service.
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    const std::string email = UniqueEmail("text");
    const std::int64_t id = activatedMember(email);
    ASSERT_NE(id, 0);
    // Permissions are granted straight in the database. Registration has already given the member
    // "issues:read", so inserting both codes meets an existing row, and ON CONFLICT lets the
    // statement still add "issues:write".
    db_->Query("INSERT INTO users_permissions SELECT " + std::to_string(id) +
               ", id FROM permissions WHERE code IN ('issues:read', 'issues:write') "
               "ON CONFLICT DO NOTHING");
    const std::string auth = signIn(email);
    // Gives the PATCH case below a real issue to aim at, so that its 422 comes from the text and
    // not from a missing resource.
    auto created = call("POST", "/v1/issues",
                        R"({"title":"t","description":"d","start_time":"2027-01-01T00:00:00Z",)"
                        R"("end_time":"2027-02-01T00:00:00Z"})",
                        auth);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string issue =
        "/v1/issues/" + std::to_string(parse(created).at("issue").at("id").as_int64());
    const std::string nul = "must not contain NUL characters", utf8 = "must be valid UTF-8";
    // Taken after the member was registered, because the table is no longer empty here; the check
    // at the end compares against this count instead of a fixed number.
    const std::string users_before = db_->Query("SELECT count(*) FROM users");
    struct Case {
        std::string method, path, body, key, message;
    } cases[] = {
        {"POST", "/v1/users",
         R"({"provider_id":1,"username":"u\u0000","email":"a@b.at","password":"pa55word-long"})",
         "username", nul},
        {"POST", "/v1/users",
         R"({"provider_id":1,"username":"u","email":"a\u0000@b.at","password":"pa55word-long"})",
         "email", nul},
        {"POST", "/v1/users",
         R"({"provider_id":1,"username":"u","email":"a@b.at","password":"pa55word-long",)"
         R"("name":"\u0000"})",
         "name", nul},
        {"POST", "/v1/tokens/authentication", R"({"email":"a\u0000@b.at","password":"12345678"})",
         "email", nul},
        {"POST", "/v1/issues", R"({"title":"\u0000","description":"d"})", "title", nul},
        {"PATCH", issue, R"({"description":"x\u0000"})", "description", nul},
        {"GET", "/v1/issues?title=%00", "", "title", nul},
        {"GET", "/v1/issues?title=%c0%af", "", "title", utf8},
        {"GET", "/v1/issues?sort=%ff", "", "sort", utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        auto r = call(c.method, c.path, c.body, auth);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(parse(r), (json::object{{"error", {{c.key, c.message}}}})) << r.body;
    }
    EXPECT_EQ(db_->Query("SELECT count(*) FROM users"), users_before);
    // The 422 alone does not show whether the text got as far as a failing statement, so the
    // server's output is searched for error records as well.
    EXPECT_EQ(server_->Proc().Stdout().find(R"("level":"ERROR")"), std::string::npos)
        << server_->Proc().Stdout();
}

TEST_F(ApiTest, RegistrationMailActivationAndTheInactiveAccountRule) {
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    const std::string email = UniqueEmail("member");
    auto reg = call("POST", "/v1/users", registration(email));
    ASSERT_EQ(reg.status, 201) << reg.body;
    auto body = parse(reg).as_object();
    ASSERT_EQ(body.size(), 1U) << "only the user: no token";
    EXPECT_FALSE(reg.Has("Location"));
    auto user = body.at("user").as_object();
    const std::int64_t id = user.at("id").as_int64();
    EXPECT_FALSE(user.at("activated").as_bool());
    // registration() sends no alt_name, and the answer shows it as an empty string that is marked
    // valid, not as a null.
    EXPECT_EQ(user.at("alt_name"), (json::object{{"String", ""}, {"Valid", true}}));
    std::vector<std::string> keys;
    for (const auto& kv : user) keys.emplace_back(kv.key());
    // Parsed objects keep the order of the text, so this pins the order of the keys as well as the
    // set. A newly exposed field, such as a password hash, would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "name", "alt_name", "created",
                                              "last_login", "activated"}));
    // string_agg joins the codes with commas, so equality with the single code also proves that
    // registration grants nothing else.
    EXPECT_EQ(db_->Query("SELECT string_agg(p.code, ',') FROM users_permissions up JOIN "
                         "permissions p ON p.id = up.permission_id WHERE up.user_id = " +
                         std::to_string(id)),
              "issues:read");

    // Username and address both collide here, but the answer names the address only. The username
    // rule therefore needs its own request with a fresh address further down.
    auto duplicate = call("POST", "/v1/users", registration(email));
    EXPECT_EQ(duplicate.status, 422);
    EXPECT_EQ(
        parse(duplicate),
        (json::object{{"error", {{"email", "a user with this email address already exists"}}}}));
    // Addresses compare without regard to letter case.
    std::string shouted = email;
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char first.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto shouted_duplicate = call("POST", "/v1/users", registration(shouted));
    EXPECT_EQ(shouted_duplicate.status, 422) << shouted_duplicate.body;
    EXPECT_EQ(parse(shouted_duplicate), parse(duplicate));
    // Reuses the username with a new address, so the username is the only thing that can collide.
    auto same_login = call("POST", "/v1/users",
                           json::serialize(json::object{{"provider_id", 1},
                                                        {"username", email},
                                                        {"email", UniqueEmail("other")},
                                                        {"password", kPassword}}));
    EXPECT_EQ(
        parse(same_login),
        (json::object{{"error", {{"username", "a user with this username already exists"}}}}));

    auto mail = awaitMail(email, 20s);
    ASSERT_TRUE(mail) << "no welcome mail arrived";
    const std::string token = tokenIn(partText(*mail, "text/plain"));
    // Checked before the search in the HTML part, since an empty token would be found in any text
    // and make that check pass for nothing.
    ASSERT_EQ(token.size(), 26U);
    const std::string html = partText(*mail, "text/html");
    EXPECT_NE(html.find(token), std::string::npos);
    EXPECT_EQ(html.find("href"), std::string::npos) << "the token is shown as text, not linked";

    // Signed in, but inactive until the token comes back.
    const std::string auth = signIn(email);
    auto inactive = call("GET", "/v1/issues", "", auth);
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(parse(inactive).at("error"),
              "your user account must be activated to access this resource");

    const std::string activate = json::serialize(json::object{{"token", token}});
    auto activated = call("PUT", "/v1/users/activated", activate);
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_TRUE(parse(activated).at("user").at("activated").as_bool());
    EXPECT_EQ(parse(activated).at("user").at("alt_name"),
              (json::object{{"String", ""}, {"Valid", true}}));
    // Sends the very same body a second time: a token works once, and a used one gets the same
    // message as an expired one.
    auto again = call("PUT", "/v1/users/activated", activate);
    EXPECT_EQ(parse(again),
              (json::object{{"error", {{"token", "invalid or expired activation token"}}}}));

    // The account was registered in its original spelling, so a token here means the upper-case
    // address found the same user.
    EXPECT_FALSE(signIn(shouted).empty()) << "signing in ignores the letter case too";
    auto listed = call("GET", "/v1/issues", "", auth);
    EXPECT_EQ(listed.status, 200) << listed.body;
    // Reading only: writing needs "issues:write".
    auto create = call("POST", "/v1/issues", R"({"title":"t","description":"d"})", auth);
    EXPECT_EQ(create.status, 403);
    EXPECT_EQ(parse(create).at("error"),
              "your user account doesn't have the necessary permissions to access this resource");
}

TEST_F(ApiTest, IssuesAndPatchOfOneTimeField) {
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    const std::string email = UniqueEmail("writer");
    const std::int64_t id = activatedMember(email);
    ASSERT_NE(id, 0);
    // Only "issues:write" is added, because registration already granted "issues:read"; no
    // conflict clause is needed as the row is new.
    db_->Query("INSERT INTO users_permissions SELECT " + std::to_string(id) +
               ", id FROM permissions WHERE code = 'issues:write'");
    const std::string auth = signIn(email);

    auto unknown = call("POST", "/v1/issues", R"({"title":"t","options":["a","b"]})", auth);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(parse(unknown).at("error"), "body contains unknown key \"options\"");
    // The body leaves out both times too, yet the expected answer names the title alone.
    auto invalid = call("POST", "/v1/issues", R"({"description":"d"})", auth);
    EXPECT_EQ(invalid.status, 422);
    EXPECT_EQ(parse(invalid), (json::object{{"error", {{"title", "must be provided"}}}}));

    auto created = call("POST", "/v1/issues",
                        R"({"title":"Budget 2027","description":"Der Haushalt",)"
                        R"("start_time":"2027-01-01T00:00:00Z","end_time":"2027-02-01T00:00:00Z"})",
                        auth);
    ASSERT_EQ(created.status, 201) << created.body;
    auto issue = parse(created).as_object();
    ASSERT_EQ(issue.size(), 1U) << "only the issue: no options";
    const std::int64_t issue_id = issue.at("issue").at("id").as_int64();
    const std::string path = "/v1/issues/" + std::to_string(issue_id);
    // The header holds the bare path without scheme or host, so it can be compared with the path
    // that the later requests use.
    EXPECT_EQ(created.Header("Location"), path);
    std::vector<std::string> keys;
    for (const auto& kv : issue.at("issue").as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "start_time",
                                              "end_time", "created", "version"}));

    // Each PATCH sends one time and must leave the other as stored. The end moves to 1 March while
    // the start stays at 1 January; then the start moves to 15 January and the end must still be 1
    // March, not the 1 February given at creation.
    auto end = call("PATCH", path, R"({"end_time":"2027-03-01T00:00:00Z"})", auth);
    ASSERT_EQ(end.status, 200) << end.body;
    EXPECT_EQ(parse(end).at("issue").at("start_time"), "2027-01-01T00:00:00Z");
    EXPECT_EQ(parse(end).at("issue").at("end_time"), "2027-03-01T00:00:00Z");
    auto start = call("PATCH", path, R"({"start_time":"2027-01-15T00:00:00Z"})", auth);
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(parse(start).at("issue").at("start_time"), "2027-01-15T00:00:00Z");
    EXPECT_EQ(parse(start).at("issue").at("end_time"), "2027-03-01T00:00:00Z");
    // Two successful edits lead to 3, counting the created issue as version 1 and one step for
    // each PATCH.
    EXPECT_EQ(parse(start).at("issue").at("version"), 3);
    auto extra = call("PATCH", path, R"({"options":["a"]})", auth);
    EXPECT_EQ(parse(extra).at("error"), "body contains unknown key \"options\"");

    auto read = call("GET", path, "", auth);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(parse(read).as_object().size(), 1U);
    // Lower-case "budget" has to find "Budget 2027", so the filter ignores case and matches part
    // of a title. The issue titled "t" that the NUL test leaves in the shared database must not be
    // counted.
    auto list = call("GET", "/v1/issues?title=budget&sort=-title", "", auth);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(parse(list).at("issues").as_array().size(), 1U);
    EXPECT_EQ(parse(list).at("metadata").at("total_records"), 1);
    // A sort key outside the accepted ones is answered as a field error under "sort", unlike
    // "-title" above, which is accepted.
    auto bad_sort = call("GET", "/v1/issues?sort=rsa_n", "", auth);
    EXPECT_EQ(parse(bad_sort), (json::object{{"error", {{"sort", "invalid sort value"}}}}));

    auto gone = call("DELETE", path, "", auth);
    EXPECT_EQ(parse(gone), (json::object{{"message", "issue successfully deleted"}}));
    EXPECT_EQ(call("GET", path, "", auth).status, 404);
    // Deleting the member comes last because the requests before it still need this account's
    // token. The same kind of request without a token was refused with 401 in the error body
    // cases.
    auto me = call("DELETE", "/v1/users/" + std::to_string(id), "", auth);
    EXPECT_EQ(parse(me), (json::object{{"message", "user successfully deleted"}}));
}

}  // namespace
}  // namespace e2e
