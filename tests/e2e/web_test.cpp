// The German web interface over real HTTP: pages, the session cookie, the
// web's own limiter, the issue and account forms, the browser's vote
// exchanges, the template files read per request, and hostile input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/mail.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Form bodies below splice this in without FormValue, so it must consist of characters that need
// no form encoding. At 13 bytes it passes the 8-byte minimum, and Registration searches refused
// pages for it, so it must not be a text a page shows anyway.
const std::string kPassword = "pa55word-long";
// Compared with the whole Set-Cookie line, so the order and spelling of the attributes count as
// well as the empty value.
const std::string kCleared =
    "session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax";

// The encoder returns a complete JSON string, quotes included, so callers paste the result
// straight after a colon and add no quotes of their own. The result is dereferenced unchecked.
std::string b64(const vote::Bytes& bytes) {
    return *platform::json::Encode(platform::json::Bytes(bytes));  // quoted
}

// The value of the "session" cookie an answer sets, or nothing.
std::optional<std::string> sessionSet(const HttpResponse& r) {
    // "session=" is 8 characters long, so the value runs from index 8 to the first semicolon. A
    // clearing line such as kCleared yields an empty string, not nullopt; Browser::send relies on
    // that difference to empty its jar. Without a semicolon the count becomes huge and substr
    // stops at the end of the line.
    for (const auto& v : r.Headers("Set-Cookie")) {
        if (v.rfind("session=", 0) == 0) return v.substr(8, v.find(';') - 8);
    }
    return std::nullopt;
}

// Returns the first Set-Cookie line whole, whatever the cookie's name, or "" if the answer sets
// none. Attributes and cookies other than the session can be checked this way, as with issue_form
// below.
std::string setCookieLine(const HttpResponse& r) {
    auto all = r.Headers("Set-Cookie");
    return all.empty() ? "" : all.front();
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ERROR lines about requests the server has logged so far (its background
// tasks may log on their own).
size_t errorLines(Server& server) {
    // The server's whole output is scanned again at each call, so the count is cumulative. With
    // one server shared by many tests, only the difference from a baseline taken earlier in the
    // same test means anything.
    std::istringstream in(server.Proc().Stdout());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (contains(line, R"("level":"ERROR")") && contains(line, R"("request_method")")) ++n;
    }
    return n;
}

// The count once it reaches `want` (or 5 s passed): the log is written after
// the answer, so a line may follow it by a moment.
size_t errorLinesReaching(Server& server, size_t want) {
    size_t n = errorLines(server);
    // Counts first and sleeps only while the count is too low, so a line that is already there
    // costs no wait. On timeout the last, lower count comes back and the caller's EXPECT_EQ
    // reports it; a count above `want` is returned as it is and fails there too.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         n < want && std::chrono::steady_clock::now() < until; n = errorLines(server)) {
        std::this_thread::sleep_for(20ms);
    }
    return n;
}

// A browser: one cookie jar holding at most the session cookie.
struct Browser {
    // Not owned: the server must outlive the browser. Copying a Browser copies the jar, and from
    // then on the two sessions change independently, which the case tables below make use of.
    const Server* server;
    std::string session;

    HttpResponse send(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      const std::string& type = "application/x-www-form-urlencoded") {
        HttpRequest req{.method = method, .url = server->Url(path), .body = body};
        // An empty session sends no Cookie header at all, so an empty jar is a visitor and not a
        // member with a bad cookie.
        if (!session.empty()) req.headers.push_back("Cookie: session=" + session);
        // The type goes out only with a body; a post with an empty form, such as the one to
        // /logout, carries no Content-Type from here.
        if (!body.empty() && !type.empty()) req.headers.push_back("Content-Type: " + type);
        auto r = Fetch(req);
        // An answer without a session cookie leaves the jar alone, a new token replaces the old
        // one, and a clearing cookie stores "" and turns the browser into a visitor. Tests that
        // want to try a token after it was cleared must copy it beforehand.
        if (auto set = sessionSet(r)) session = *set;
        return r;
    }
    HttpResponse get(const std::string& path) { return send("GET", path); }
    HttpResponse post(const std::string& path, const std::string& form) {
        return send("POST", path, form);
    }
    HttpResponse json(const std::string& path, const std::string& body) {
        return send("POST", path, body, "application/json");
    }
};

// Only the e-mail address and user name are encoded here; the other fields are written in encoded
// form already, so %2B43+1+234 arrives as "+43 1 234". `extra` is appended last: "" leaves out the
// date of birth, and a caller can append further fields behind the result.
std::string registrationForm(const std::string& email, const std::string& username,
                             const std::string& extra = "&date_of_birth=1990-04-01") {
    return "username=" + FormValue(username) + "&email=" + FormValue(email) +
           "&password=" + kPassword +
           "&name=Erika+Muster&alt_name=&country=AT&phone_number=%2B43+1+234&address=Ring+1" +
           extra;
}

// Malformed JSON gives a null value instead of an exception, so is_object() is false and the
// caller can fail with an ordinary expectation.
bj::value parse(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    return ec ? bj::value() : v;
}

// The JSON key is "signed", which is a C++ keyword and cannot name a member, so JsonFields ties
// the key to signed_value. The bytes type lets the decoder turn the text back into the raw blind
// signature.
struct SignAnswer {
    platform::json::Bytes signed_value;
    static constexpr auto JsonFields() {
        return std::make_tuple(platform::json::Field("signed", &SignAnswer::signed_value));
    }
};

// Gives "" when the body is no JSON object or has no "error". If "error" is there, it must be an
// object with a text "message"; otherwise the access throws and the test fails.
std::string jsonMessage(const HttpResponse& r) {
    auto v = parse(r);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("message").as_string());
}

// One database and one server serve the whole suite, so rows and log lines from earlier tests are
// still there. Tests therefore pick their own e-mail addresses, look issues up by id and compare
// log counts with a baseline. The limiter is off because the many requests would soon exhaust it,
// and the cast delay of 0 shows up again in the vote page's data-cast-delay-ms.
class WebTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(
            db_->Dsn(), std::vector<std::string>{"-limiter-enabled=false", "-vote-cast-delay=0"});
    }
    static void TearDownTestSuite() {
        // The server was started on this database's DSN, so it has to go before the database does.
        server_.reset();
        db_.reset();
    }

    static Browser browser(const std::string& session = "") { return {server_.get(), session}; }
    // A signed-in member with the role ("" for none), seeded straight into the database.
    static Browser member(const std::string& role, bool activated = true,
                          std::int64_t* id = nullptr) {
        // Each call seeds a new account, so two admin() calls are two different members with
        // separate sessions. The session starts from the seeded token and does not pass through
        // the login form.
        auto m = SeedMembers(*db_, 1, role, activated)[0];
        if (id != nullptr) *id = m.id;
        return browser(m.token);
    }
    static Browser admin() { return member("admin"); }

    // Creates an issue through the form; its id, or 0 when the answer went to the list.
    static std::int64_t createIssue(Browser& b, const std::string& title,
                                    const std::string& options = "options=Ja&options=Nein") {
        // The title is encoded here, but `options` is raw form text, so a caller can repeat the
        // field, leave values blank or add padding. The start clock has a one-digit hour on
        // purpose: 9:30 must be read as 09:30.
        auto r = b.post("/issues", "title=" + FormValue(title) +
                                       "&description=Frage&start_date=2026-05-01&start_clock=9:30"
                                       "&end_date=2026-06-01&end_clock=18:00&" +
                                       options);
        EXPECT_EQ(r.status, 303) << r.body;
        const std::string loc = r.Header("Location");
        // Success and a broken rule both answer 303; the Location tells them apart. "/issues/" is
        // 8 characters, so "/issues/42" gives 42, while the plain list address "/issues" lacks the
        // last slash and gives 0.
        return loc.rfind("/issues/", 0) == 0 ? std::stoll(loc.substr(8)) : 0;
    }
    static std::vector<std::int64_t> optionIDs(std::int64_t issue) {
        std::vector<std::int64_t> ids;
        // The ids come back as one text in ascending order, so index 1 is the option with the
        // second lowest id. For "7,12" the loop finds the comma at 1, stores 7 and moves to 2; no
        // further comma is found, so the end at 4 closes the second number and 12 is stored.
        std::string rows = db_->Query(
            "SELECT string_agg(id::text, ',' ORDER BY id) FROM options "
            "WHERE issue_id = " +
            std::to_string(issue));
        for (size_t at = 0; at < rows.size();) {
            size_t comma = rows.find(',', at);
            if (comma == std::string::npos) comma = rows.size();
            ids.push_back(std::stoll(rows.substr(at, comma - at)));
            at = comma + 1;
        }
        return ids;
    }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
};

std::unique_ptr<ScratchDatabase> WebTest::db_;
std::unique_ptr<Server> WebTest::server_;

// --- pages and the plain answers ------------------------------------------

TEST_F(WebTest, HomeForVisitorsAndMembers) {
    auto home = browser().get("/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(home.Header("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_FALSE(home.Has("Set-Cookie"));
    EXPECT_TRUE(contains(home.body, "<html lang=\"de\">"));
    EXPECT_TRUE(contains(home.body, R"(action="/login")"));
    EXPECT_TRUE(contains(home.body, R"(action="/dev-login")")) << "development offers it";
    // Every script is a file of this server: pages can carry the policy above.
    EXPECT_FALSE(
        std::regex_search(home.body, std::regex("<script>|<script [^>]*>[^<]|\\son[a-z]+=")));

    auto signed_in = admin().get("/");
    EXPECT_EQ(signed_in.status, 303);
    EXPECT_EQ(signed_in.Header("Location"), "/issues");
}

// The cases cover the unknown path, the wrong method with its Allow list, and the redirects that
// correct a trailing slash or upper case. GET is redirected with 301 but POST with 307, since 307
// obliges the client to repeat the method and body.
TEST_F(WebTest, RouterAnswers) {
    struct Case {
        std::string method, path;
        long status;
        std::string header, value, body;
    } cases[] = {
        {"GET", "/nothing-here", 404, "Content-Type", "text/plain; charset=utf-8",
         "404 page not found\n"},
        {"PUT", "/issues", 405, "Allow", "GET, OPTIONS, POST", "Method Not Allowed\n"},
        {"OPTIONS", "/issues/1", 200, "Allow", "DELETE, GET, OPTIONS, PATCH", ""},
        {"GET", "/issues/", 301, "Location", "/issues", ""},
        {"GET", "/Register", 301, "Location", "/register", ""},
        {"POST", "/Logout", 307, "Location", "/logout", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = browser().send(c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header(c.header), c.value);
        // An empty body in the table means that the body is not compared, not that it must be
        // empty.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// --- the session cookie ----------------------------------------------------

TEST_F(WebTest, CookiesThatDoNotAuthenticateAreCleared) {
    // The lifetime of "-1 hour" seeds a token that is already past its expiry, so there is no
    // waiting.
    auto expired = SeedMembers(*db_, 1, "admin", true, "-1 hour")[0];
    auto deleted = SeedMembers(*db_, 1, "admin")[0];
    // The token text stays in `deleted` after its member's row is gone, which leaves a well-formed
    // cookie that belongs to nobody.
    db_->Query("DELETE FROM users WHERE id = " + std::to_string(deleted.id));
    // Session tokens have 26 characters, as the pattern in LoginLogout shows. 25 and 27 are
    // therefore wrong by length alone, while 26 times "A" has the right form and fails only
    // because no such token was issued.
    struct Case {
        std::string name, cookie;
    } cases[] = {
        {"25 characters", std::string(25, 'A')}, {"26 unknown characters", std::string(26, 'A')},
        {"27 characters", std::string(27, 'A')}, {"expired token", expired.token},
        {"deleted member", deleted.token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = browser(c.cookie).get("/issues");
        EXPECT_EQ(r.status, 303) << "treated as a visitor";
        EXPECT_EQ(r.Header("Location"), "/?next=%2Fissues");
        EXPECT_EQ(setCookieLine(r), kCleared);
    }
    // Without a cookie the redirect is the same but nothing is cleared: the clearing line answers
    // a cookie that was sent and did not authenticate.
    auto none = browser().get("/issues");
    EXPECT_EQ(none.status, 303);
    EXPECT_FALSE(none.Has("Set-Cookie"));
}

TEST_F(WebTest, LoginLogout) {
    Browser b = browser();
    const std::string email = "login-web@e2e.test";
    ASSERT_EQ(b.post("/register", registrationForm(email, "login-web")).status, 303);
    // Registration signs the new member in, so the jar is emptied to make the login attempts below
    // start as a visitor.
    b.session.clear();

    // A wrong password for a known address and an unknown address must give the same status and
    // the same message, so the answer does not reveal which addresses have an account.
    for (const auto& [who, password] : {std::pair{email, std::string("wrong-password")},
                                        std::pair{std::string("nobody@e2e.test"), kPassword}}) {
        SCOPED_TRACE(who);
        auto r = b.post("/login", "email=" + FormValue(who) + "&password=" + FormValue(password));
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(contains(r.body, "Ungültige E-Mail-Adresse oder Passwort."));
        EXPECT_TRUE(contains(r.body, R"(action="/dev-login")")) << "IsDevelopment as on home";
        EXPECT_FALSE(r.Has("Set-Cookie"));
    }

    // Query values are not read: the credentials come from the body.
    auto from_query =
        b.send("POST", "/login?email=" + FormValue(email) + "&password=" + kPassword, "x=1");
    EXPECT_EQ(from_query.status, 422);

    // The same credentials that failed in the query succeed in the body, which shows that their
    // place was the reason for the 422.
    auto ok = b.post("/login", "email=" + FormValue(email) + "&password=" + kPassword);
    ASSERT_EQ(ok.status, 303);
    EXPECT_EQ(ok.Header("Location"), "/issues");
    // The match results in `m` point into this string, so it has to be a named variable that lives
    // as long as they are read.
    const std::string line = setCookieLine(ok);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex("session=([A-Z2-7]{26}); Path=/; Expires=([^;]+ GMT); HttpOnly; SameSite=Lax")))
        << line;
    std::tm tm{};
    std::istringstream(m[2].str()) >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
    // The cookie's date is in GMT, so timegm is needed; mktime would read it as local time and
    // shift the difference by the zone's offset.
    const auto expires = std::chrono::system_clock::from_time_t(timegm(&tm));
    const auto ahead = expires - std::chrono::system_clock::now();
    // The lifetime is 24 hours, but the header holds whole seconds and some time has passed since
    // the answer. The remainder is therefore a little below 24 hours, and the lower bound allows
    // one minute for that.
    EXPECT_GT(ahead, 23h + 59min);
    EXPECT_LE(ahead, 24h);
    EXPECT_EQ(b.get("/issues").status, 200);

    // The logout answer empties b's jar, so the token is copied first. Sending it again from a new
    // browser shows that the server has dropped it, and not merely the cookie.
    const std::string old = b.session;
    auto out = b.post("/logout", "");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.Header("Location"), "/");
    EXPECT_EQ(setCookieLine(out), kCleared);
    EXPECT_EQ(browser(old).get("/issues").status, 303) << "the token is gone";

    // Logging out without a session is no error: it gets the same redirect and clearing line.
    auto anonymous = browser().post("/logout", "");
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(setCookieLine(anonymous), kCleared);
}

TEST_F(WebTest, DevLoginMakesANewAdminEachTime) {
    Browser a = browser(), b = browser();
    auto first = a.post("/dev-login", "");
    auto second = b.post("/dev-login", "");
    ASSERT_EQ(first.status, 303);
    EXPECT_EQ(first.Header("Location"), "/issues");
    // The comparisons below need both sessions; if either login failed, the profile pages would be
    // redirects without an address to find.
    ASSERT_TRUE(sessionSet(first) && sessionSet(second));
    EXPECT_NE(a.session, b.session);
    auto profile_a = a.get("/users/me"), profile_b = b.get("/users/me");
    std::smatch ma, mb;
    const std::regex dev("dev-([0-9a-f]{16})@");
    ASSERT_TRUE(std::regex_search(profile_a.body, ma, dev));
    ASSERT_TRUE(std::regex_search(profile_b.body, mb, dev));
    // The address carries 16 hexadecimal digits that differ between the two logins, so these are
    // two accounts and not two sessions of one. The same digits appear in the display name.
    EXPECT_NE(ma[1].str(), mb[1].str());
    EXPECT_TRUE(contains(profile_a.body, "Dev User " + ma[1].str()));
    EXPECT_EQ(a.get("/users").status, 200) << "an admin";
}

TEST(WebEnvironments, DevLoginOnlyInDevelopment) {
    ScratchDatabase db;
    // "Development" with a capital letter is refused like the others, so the environment's name
    // must match exactly, case included. Server and browser live for one pass of the loop, while
    // the database is shared, so the final count of 0 covers all three runs.
    for (const std::string environment : {"production", "staging", "Development"}) {
        SCOPED_TRACE(environment);
        Server server(db.Dsn(), {"-env", environment, "-limiter-enabled=false"});
        Browser b{&server};
        auto r = b.post("/dev-login", "");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
        auto home = b.get("/");
        EXPECT_EQ(home.status, 200);
        EXPECT_FALSE(contains(home.body, "/dev-login"));
    }
    EXPECT_EQ(db.Query("SELECT count(*) FROM users"), "0");
}

TEST(WebLimiter, OwnBudgetBesideTheApi) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-limiter-burst", "4", "-limiter-rps", "2"});
    // The start-up checks spent API tokens of 127.0.0.1; let them refill.
    std::this_thread::sleep_for(2500ms);
    Browser b{&server};
    // Four requests use up the burst of 4 and the fifth is refused. A new token comes after half a
    // second at this rate, so the five requests have to follow each other faster than that; a
    // pause between them would let the last one through.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.get("/").status, 200) << i;
    auto refused = b.get("/register");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "Too Many Requests\n");
    EXPECT_EQ(Get(server.Url("/v1/healthcheck")).status, 200) << "the API has its own budget";
}

// --- issues --------------------------------------------------------------

TEST_F(WebTest, IssueListNewestFirstAtMostFifty) {
    EXPECT_EQ(browser().get("/issues").Header("Location"), "/?next=%2Fissues");
    // 51 rows are one more than the list shows, so "Listed 2" to "Listed 51" must appear and
    // "Listed 1" must not. The start and end times are the same in each row, because now() stands
    // still within a statement, so they cannot supply the order. These rows must also be the
    // newest in the shared database when the list is fetched.
    db_->Query(
        "INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, "
        "rsa_private_pem) "
        "SELECT 'Listed ' || g, 'd', now(), now(), '\\x01'::bytea, 65537, '\\x00'::bytea "
        "FROM generate_series(1, 51) g");
    Browser b = member("viewer");
    auto r = b.get("/issues");
    ASSERT_EQ(r.status, 200);
    // The angle brackets are part of the search text: a plain "Listed 1" would also be found in
    // "Listed 10".
    EXPECT_FALSE(contains(r.body, ">Listed 1<")) << "the oldest is the 51st";
    const size_t newest = r.body.find(">Listed 51<"), next = r.body.find(">Listed 50<");
    ASSERT_NE(newest, std::string::npos);
    EXPECT_LT(newest, next);
    EXPECT_TRUE(contains(r.body, ">Listed 2<"));
    EXPECT_FALSE(contains(r.body, R"(action="/issues")")) << "no create form without issues:write";
    EXPECT_FALSE(contains(r.body, R"(href="/users")")) << "hasPermission users:read is false";
    EXPECT_TRUE(contains(admin().get("/issues").body, R"(action="/issues")"));
}

TEST_F(WebTest, CreateIssueFromTheForm) {
    Browser b = admin();
    // Decoded, the four values are "Ja" with spaces around it, "Nein" after a tab, a single space
    // and nothing. Labels are trimmed and blank ones dropped, so two of the four remain, in the
    // order given.
    auto id = createIssue(b, "Parkplatz", "options=+Ja+&options=%09Nein&options=+&options=");
    ASSERT_GT(id, 0);
    const std::string where = " FROM issues WHERE id = " + std::to_string(id);
    // Converting to UTC in the query keeps the text independent of the database session's time
    // zone. The form's date and clock are thus shown to be taken as UTC.
    EXPECT_EQ(db_->Query("SELECT start_time AT TIME ZONE 'UTC'" + where), "2026-05-01 09:30:00");
    EXPECT_EQ(db_->Query("SELECT end_time AT TIME ZONE 'UTC'" + where), "2026-06-01 18:00:00");
    EXPECT_EQ(db_->Query("SELECT string_agg(label, '|' ORDER BY id) FROM options WHERE "
                         "issue_id = " +
                         std::to_string(id)),
              "Ja|Nein");

    // A clock of "09:3" does not parse: the zero time is stored.
    auto r = b.post("/issues",
                    "title=Uhr&description=d&start_date=2026-05-01&start_clock=09:3&options=a&"
                    "options=b");
    ASSERT_EQ(r.status, 303);
    const std::string loc = r.Header("Location");
    ASSERT_EQ(loc.rfind("/issues/", 0), 0u) << loc;
    EXPECT_EQ(db_->Query("SELECT start_time = '0001-01-01T00:00:00Z' FROM issues WHERE id = " +
                         loc.substr(8)),
              "t");  // the zero time

    // A broken rule goes back to the list, which shows it (a flash cookie);
    // the member's mistake is no server error and is not logged.
    const size_t logged = errorLines(*server_);
    auto one_option = b.post("/issues", "title=Eins&description=d&options=nur");
    // The status is the same 303 as for a created issue; only the Location, the list and not an
    // issue, tells that nothing was made.
    EXPECT_EQ(one_option.status, 303);
    EXPECT_EQ(one_option.Header("Location"), "/issues");
    EXPECT_TRUE(contains(setCookieLine(one_option), "issue_form=")) << setCookieLine(one_option);
    EXPECT_EQ(errorLines(*server_), logged);
}

TEST_F(WebTest, IssueWritesNeedThePermission) {
    Browser a = admin();
    auto id = createIssue(a, "Geschützt");
    const std::string path = "/issues/" + std::to_string(id);
    Browser viewer = member("viewer");
    // Each case holds a copy of its browser, so one member can appear in several rows without the
    // rows sharing a jar.
    struct Case {
        Browser who;
        std::string method, path;
        long status;
        std::string body;
    } cases[] = {
        {viewer, "POST", "/issues", 403, "Forbidden\n"},
        {viewer, "PATCH", path, 403, "Forbidden\n"},
        {viewer, "DELETE", path, 403, "Forbidden\n"},
        {browser(), "PATCH", path, 401, "Unauthorized\n"},
        {browser(), "DELETE", path, 401, "Unauthorized\n"},
        {a, "PATCH", "/issues/abc", 404, "404 page not found\n"},
        {a, "DELETE", "/issues/abc", 404, "404 page not found\n"},
        {a, "DELETE", "/issues/999999", 404, "404 page not found\n"},
        {a, "GET", "/issues/abc", 404, "404 page not found\n"},
        {a, "GET", "/issues/999999", 404, "404 page not found\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The form has a title and two options, so a refusal comes from the missing permission or
        // the path and not from an incomplete form.
        auto r = c.who.send(c.method, c.path, "title=x&options=a&options=b");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // A visitor's post is redirected to the plain home page, while the GET of the same path
    // earlier carries ?next=. PATCH and DELETE from a visitor get 401 instead of a redirect.
    EXPECT_EQ(browser().post("/issues", "title=x").Header("Location"), "/");
    // The old title, read from the database and not from the page, shows that the refused PATCH
    // and DELETE requests changed nothing.
    EXPECT_EQ(db_->Query("SELECT title FROM issues WHERE id = " + std::to_string(id)), "Geschützt");
}

TEST_F(WebTest, UpdateAndDeleteAnswerWithScriptRedirects) {
    Browser a = admin();
    auto id = createIssue(a, "Vorher");
    const std::string path = "/issues/" + std::to_string(id);
    const std::string where = " FROM issues WHERE id = " + std::to_string(id);

    // An empty title keeps the stored one, and a date without its clock leaves the start time
    // alone; only the description changes. So a partly filled form cannot blank an issue.
    auto r = a.send("PATCH", path, "title=&description=Neu&start_date=2027-01-02");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // htmx reads HX-Redirect from a successful answer and moves the whole page there. An ordinary
    // 303 would be followed inside the background request and the browser would stay where it is.
    EXPECT_EQ(r.Header("HX-Redirect"), path);
    EXPECT_EQ(db_->Query("SELECT title || '|' || description" + where), "Vorher|Neu");
    EXPECT_EQ(db_->Query("SELECT start_time AT TIME ZONE 'UTC'" + where), "2026-05-01 09:30:00");

    // Body values come before the query's.
    r = a.send("PATCH", path + "?title=Query&end_date=2027-03-04",
               "title=Body&end_clock=7:05&start_date=2027-01-02&start_clock=23:59");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(db_->Query("SELECT title" + where), "Body");
    EXPECT_EQ(db_->Query("SELECT start_time AT TIME ZONE 'UTC'" + where), "2027-01-02 23:59:00");
    EXPECT_EQ(db_->Query("SELECT end_time AT TIME ZONE 'UTC'" + where), "2027-03-04 07:05:00");

    const size_t logged = errorLines(*server_);
    // The unknown issue answers 500 here and leaves exactly one more error line. The line may come
    // after the answer, so the check waits for it instead of counting at once.
    EXPECT_EQ(a.send("PATCH", "/issues/999999", "title=x").status, 500);
    EXPECT_EQ(errorLinesReaching(*server_, logged + 1), logged + 1);

    auto del = a.send("DELETE", path);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "");
    EXPECT_EQ(del.Header("HX-Redirect"), "/issues");
    EXPECT_EQ(db_->Query("SELECT count(*)" + where), "0");
}

// --- the vote's JSON exchanges ------------------------------------------

TEST_F(WebTest, VoteThroughThePageExchanges) {
    Browser a = admin();
    auto id = createIssue(a, "Abstimmung", "options=Ja&options=Nein&options=Enthaltung");
    // Three options, so that a vote for the middle one can be told from a mix-up with the first or
    // last. The ids are needed for the digest and the ballot.
    const auto options = optionIDs(id);
    ASSERT_EQ(options.size(), 3u);
    const std::string path = "/issues/" + std::to_string(id);

    auto page = a.get(path);
    ASSERT_EQ(page.status, 200);
    // The page carries the issue's key: voting needs no request for it.
    const auto published = parse(a.get(path + "/pubkey"));
    // The modulus is taken as text from the key's JSON and searched unchanged in the form tag, so
    // page and endpoint must write it in the same encoding. The tag is matched as one piece, so
    // reordering its attributes breaks this check.
    ASSERT_TRUE(published.is_object());
    const std::string n(published.at("public_key").at("n").as_string());
    EXPECT_TRUE(contains(page.body, R"(<form id="vote-form" class="form" data-issue-id=")" +
                                        std::to_string(id) +
                                        R"(" data-cast-delay-ms="0" data-can-vote="true" )"
                                        R"(data-key-n=")" +
                                        n + R"(" data-key-e="65537" data-scheme="raw">)"));
    EXPECT_TRUE(contains(page.body, R"(<script type="module" src="/static/vote.js?v=)"));
    EXPECT_TRUE(contains(
        page.body, R"(<p id="vote-status" role="status" aria-live="polite" tabindex="-1"></p>)"));
    for (auto o : options) {
        EXPECT_TRUE(contains(page.body, R"(<input type="radio" id="option-)" + std::to_string(o) +
                                            R"(" name="option_id" value=")" + std::to_string(o)));
    }

    // The key is public: no session needed.
    auto key_answer = browser().get(path + "/pubkey");
    ASSERT_EQ(key_answer.status, 200);
    auto key_json = parse(key_answer).at("public_key");
    auto key = vote::ParsePublicKey(std::string(key_json.at("n").as_string()),
                                    key_json.at("e").as_int64());
    ASSERT_TRUE(key.ok());

    // A fixed nonce of 32 equal bytes keeps the digest the same within the test. The digest binds
    // issue, option and nonce together, so the ballot must repeat exactly these three values or
    // its signature will not verify.
    const vote::Bytes nonce(32, 7);
    const auto digest = vote::Digest(id, options[1], nonce);
    // The server signs the blinded form only, so the request for a signature does not show it the
    // digest. The blinding's R must be kept, as Unblind needs it to turn the answer into a
    // signature over the real digest.
    auto blinding = vote::Blind(*key, digest);
    ASSERT_TRUE(blinding.ok());
    const std::string body = R"({"blinded_vote":)" + b64(blinding->Blinded) + "}";
    auto signed_answer = a.json(path + "/blind-sign", body);
    ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
    SignAnswer answer;
    ASSERT_TRUE(platform::json::Decode(signed_answer.body, answer).ok());
    const vote::Bytes& blind_sig = answer.signed_value;
    // Sending the identical body again is still refused: a member gets one blind signature per
    // issue, even for the same blinded value.
    auto again = a.json(path + "/blind-sign", body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(jsonMessage(again), "bereits eine Blindsignatur für diese Abstimmung angefordert");
    EXPECT_EQ(ErrorCode(again), 4093);

    auto signature = vote::Unblind(*key, blind_sig, blinding->R);
    ASSERT_TRUE(signature.ok());
    // Verified locally before the cast, so a fault in signing or unblinding fails here and is not
    // mistaken for a fault of /votes.
    ASSERT_TRUE(vote::Verify(*key, *signature, digest));
    const std::string ballot = R"({"issue_id":)" + std::to_string(id) + R"(,"option_id":)" +
                               std::to_string(options[1]) + R"(,"nonce":)" + b64(nonce) +
                               R"(,"signature":)" + b64(*signature) + "}";
    // The ballot is sent by a browser without a session. The signature alone entitles it to count,
    // so the cast carries nothing that names the member who asked for it.
    auto cast = browser().json("/votes", ballot);
    EXPECT_EQ(cast.status, 200);
    EXPECT_EQ(parse(cast).at("message").as_string(), "vote successfully cast");
    // The second cast is recognised by its signature, since there is no session to recognise it
    // by; the ballot counts once.
    auto twice = browser().json("/votes", ballot);
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(jsonMessage(twice), "this signature has already been used to cast a vote");
    EXPECT_EQ(ErrorCode(twice), 4092);

    // The page is fetched again for the counts: 1 takes the singular "Stimme" and 0 the plural
    // "Stimmen". data-can-vote has turned to false for this member, although the ballot itself was
    // cast without a session.
    page = a.get(path);
    EXPECT_TRUE(contains(page.body, R"(class="vote-count" data-option-id=")" +
                                        std::to_string(options[1]) +
                                        R"(">1</span> <span class="results__unit">Stimme</span>)"));
    EXPECT_TRUE(
        contains(page.body, R"(class="vote-count" data-option-id=")" + std::to_string(options[0]) +
                                R"(">0</span> <span class="results__unit">Stimmen</span>)"));
    EXPECT_TRUE(contains(page.body, R"(data-can-vote="false")"));
}

TEST_F(WebTest, VoteExchangeFailures) {
    Browser a = admin();
    auto id = createIssue(a, "Fehler");
    const std::string sign = "/issues/" + std::to_string(id) + "/blind-sign";
    // A well-formed request, so that the first five cases are refused for the session, the
    // activation, the permission or the issue and not for the body.
    const std::string good = R"({"blinded_vote":"AQ=="})";
    const std::string activation = "your user account must be activated to access this resource";
    const std::string permission =
        "your user account doesn't have the necessary permissions to access this resource";
    struct Case {
        std::string name;
        Browser who;
        std::string path, body;
        long status;
        std::string message;  // empty: a text answer
        std::string text;
        // Rows that leave this at 0 expect ErrorCode to report 0 for their answer, so a code added
        // to such an answer fails the test. It is compared only in rows with a JSON message.
        std::int64_t code = 0;  // what the page's script decides on
    } cases[] = {
        {"visitor", browser(), sign, good, 401, "authentication required", "", 4013},
        {"not activated", member("viewer", false), sign, good, 403, activation, "", 4031},
        {"no issues:read", member(""), sign, good, 403, permission, "", 4032},
        {"bad id", a, "/issues/x/blind-sign", good, 404, "", "404 page not found\n"},
        {"unknown issue", a, "/issues/999999/blind-sign", good, 404, "", "404 page not found\n"},
        {"unknown key", a, sign, R"({"blinded":"AQ=="})", 400,
         "body contains unknown key \"blinded\"", ""},
        {"out of range", a, sign, R"({"blinded_vote":"AA=="})", 422,
         "blinded_vote is out of valid range [1, n-1]", "", 4222},
        {"vote: unknown key", browser(), "/votes", R"({"issue_id":1,"extra":1})", 400,
         "body contains unknown key \"extra\"", ""},
        {"vote: unknown issue", browser(), "/votes",
         R"({"issue_id":999999,"option_id":1,"nonce":"AA==","signature":"AQ=="})", 404,
         "issue not found", ""},
        {"vote: bad signature", browser(), "/votes",
         R"({"issue_id":)" + std::to_string(id) + R"(,"option_id":)" +
             std::to_string(optionIDs(id)[0]) + R"(,"nonce":"AA==","signature":"AQ=="})",
         422, "signature verification failed", "", 4223},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.who.json(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.message.empty()) {
            EXPECT_EQ(r.body, c.text);
        } else {
            EXPECT_EQ(r.Header("Content-Type"), "application/json");
            EXPECT_EQ(jsonMessage(r), c.message);
            EXPECT_EQ(ErrorCode(r), c.code);
        }
    }
    // Refused requests recorded nothing; the out-of-range one spent the member's request.
    EXPECT_EQ(db_->Query("SELECT count(*) FROM blind_signs WHERE issue_id = " + std::to_string(id)),
              "1");
    EXPECT_EQ(browser().get("/issues/x/pubkey").body, "404 page not found\n");
    EXPECT_EQ(browser().get("/issues/999999/pubkey").status, 404);
}

// --- accounts --------------------------------------------------------------

TEST_F(WebTest, Registration) {
    Browser b = browser();
    // The empty `extra` leaves out the date of birth, the one field that the other registrations
    // send by default.
    auto ok = b.post("/register", registrationForm("reg@e2e.test", "reg-user", ""));
    ASSERT_EQ(ok.status, 303) << ok.body;
    EXPECT_EQ(ok.Header("Location"), "/issues");
    ASSERT_TRUE(sessionSet(ok));
    EXPECT_EQ(b.get("/issues").status, 200);
    // Both facts are read as one text. The coalesce is needed because joining with NULL gives
    // NULL, which would hide the date's result as well.
    EXPECT_EQ(db_->Query("SELECT (date_of_birth = '0001-01-01T00:00:00Z') || '|' || "
                         "coalesce(alt_name, 'none') FROM users WHERE email = 'reg@e2e.test'"),
              "true|none")
        << "no date of birth: the zero time; an empty alt_name stays absent";

    // The first two cases collide with the account registered above, each in one field only, so
    // each message can be tied to its cause. In the last two, `absent` makes sure that an invalid
    // form gets no complaint about a value already in use beside the real one.
    struct Case {
        std::string name, form, message, absent;
    } cases[] = {
        {"same e-mail", registrationForm("reg@e2e.test", "other-user"),
         "Diese E-Mail-Adresse wird bereits verwendet.", ""},
        {"same user name", registrationForm("reg2@e2e.test", "reg-user"),
         "Dieser Benutzername wird bereits verwendet.", ""},
        {"empty e-mail", registrationForm("", "empty-user"), "must be provided", "verwendet"},
        {"short password", "email=x%40e2e.test&password=short", "must be at least 8 bytes long",
         "verwendet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = browser().post("/register", c.form);
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(contains(r.body, "<li>" + c.message + "</li>")) << r.body;
        if (!c.absent.empty()) {
            EXPECT_FALSE(contains(r.body, c.absent));
        }
        EXPECT_FALSE(r.Has("Set-Cookie"));
        EXPECT_FALSE(contains(r.body, kPassword)) << "the password is never sent back";
    }
    EXPECT_EQ(browser().get("/register").status, 200);
    EXPECT_EQ(admin().get("/register").status, 200) << "members see the form too";
}

TEST_F(WebTest, ActivationForm) {
    // The token from the address is only filled into the form; the GET does not activate anything
    // by itself and the member still has to submit.
    auto page = browser().get("/users/activated?token=ABCDEFG");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, R"(name="token" value="ABCDEFG")"));
    // 26 characters, the length of a real token, but with a 1, which is outside the letters and
    // the digits 2 to 7 that tokens use. The text comes back in the field so that it can be
    // corrected.
    auto wrong = browser().post("/users/activated", "token=WRONGTOKENWRONGTOKENWRONG1");
    EXPECT_EQ(wrong.status, 422);
    EXPECT_TRUE(contains(wrong.body, "Ungültiger oder abgelaufener Aktivierungstoken."));
    EXPECT_TRUE(contains(wrong.body, R"(value="WRONGTOKENWRONGTOKENWRONG1")"));
    // The page calls the code by one name; the message above keeps its own.
    auto unstorable = browser().post("/users/activated", "token=a%00b");
    EXPECT_EQ(unstorable.status, 422);
    EXPECT_TRUE(contains(unstorable.body, "Das Feld „Aktivierungscode“ enthält Zeichen"))
        << unstorable.body;
    for (const auto* shown : {&page, &wrong, &unstorable}) {
        EXPECT_FALSE(contains(shown->body, "Aktivierungslink"));
        // Comparing the pointers picks out the one page on which the word must occur: true is
        // expected for the wrong token and false for the other two.
        EXPECT_EQ(contains(shown->body, "Aktivierungstoken"), shown == &wrong);
    }
}

TEST_F(WebTest, ProfileAndMemberList) {
    // The wanted path is percent-encoded in ?next=, slashes included, so /users/me becomes
    // %2Fusers%2Fme. Visitors are redirected, while the signed-in viewer below is refused with
    // 403, as signing in again would not help.
    EXPECT_EQ(browser().get("/users/me").Header("Location"), "/?next=%2Fusers%2Fme");
    EXPECT_EQ(browser().get("/users").Header("Location"), "/?next=%2Fusers");
    Browser viewer = member("viewer");
    auto me = viewer.get("/users/me");
    EXPECT_EQ(me.status, 200);
    EXPECT_TRUE(contains(me.body, "@e2e.test"));
    auto refused = viewer.get("/users");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Forbidden\n");
    auto list = admin().get("/users");
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(contains(list.body, R"(href="/users")")) << "hasPermission users:read is true";
    EXPECT_TRUE(contains(list.body, "hx-delete=\"/users/"));
}

TEST_F(WebTest, DeletingAccounts) {
    std::int64_t viewer_id = 0, other_id = 0;
    Browser viewer = member("viewer", true, &viewer_id);
    Browser other = member("viewer", true, &other_id);
    // Both accounts have the same role, so this shows that a viewer may not delete somebody else;
    // the row is then looked up to make sure it survived.
    auto refused = viewer.send("DELETE", "/users/" + std::to_string(other_id));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(db_->Query("SELECT count(*) FROM users WHERE id = " + std::to_string(other_id)), "1");
    EXPECT_EQ(browser().send("DELETE", "/users/1").status, 401);
    EXPECT_EQ(viewer.send("DELETE", "/users/abc").status, 404);

    Browser a = admin();
    auto by_admin = a.send("DELETE", "/users/" + std::to_string(other_id));
    EXPECT_EQ(by_admin.status, 200);
    EXPECT_EQ(by_admin.Header("HX-Redirect"), "/users");
    // The same request again finds no member and answers 404, so repeating a deletion does not
    // report a second success.
    EXPECT_EQ(a.send("DELETE", "/users/" + std::to_string(other_id)).status, 404);

    // Copied before the deletion, because the clearing cookie in the answer empties the viewer's
    // jar.
    const std::string old = viewer.session;
    // The viewer who was refused for the other account may delete their own. The redirect goes
    // home and the cookie is cleared, unlike the admin's deletion, which returns to the member
    // list.
    auto own = viewer.send("DELETE", "/users/" + std::to_string(viewer_id));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "");
    EXPECT_EQ(own.Header("HX-Redirect"), "/");
    EXPECT_EQ(setCookieLine(own), kCleared);
    auto after = browser(old).get("/issues");
    EXPECT_EQ(after.Header("Location"), "/?next=%2Fissues");
}

TEST(WebProduction, RegisterActivateByMailSignIn) {
    // The test sends real mail, so it depends on the SMTP host named in this variable.
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    ScratchDatabase db;
    Server server(db.Dsn(), SmtpSettings({"-env", "production", "-limiter-enabled=false"}),
                  SmtpEnvironment());
    // The process id keeps the address distinct between runs that share one mail server, so the
    // test does not pick up a mail from an earlier run. The same text serves as user name.
    const std::string email = "web-prod-" + std::to_string(getpid()) + "@e2e.test";
    Browser b{&server};
    ASSERT_EQ(b.post("/register", registrationForm(email, email)).status, 303);
    auto page = b.get("/issues");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "noch nicht aktiviert"));

    // The mail travels apart from the HTTP answer, so the test waits up to 20 seconds for it. An
    // assertion stops here, since the token below can only be read from a mail that exists.
    auto mail = awaitMail(email, 20s);
    ASSERT_TRUE(mail) << "no welcome mail arrived";
    const std::string token = tokenIn(partText(*mail, "text/plain"));
    ASSERT_FALSE(token.empty());
    auto activated = b.post("/users/activated", "token=" + token);
    EXPECT_EQ(activated.status, 303);
    EXPECT_EQ(activated.Header("Location"), "/");
    EXPECT_EQ(db.Query("SELECT activated FROM users WHERE email = '" + email + "'"), "t");
    // An activation token works once: the second use gets the same 422 as a wrong one.
    auto reused = b.post("/users/activated", "token=" + token);
    EXPECT_EQ(reused.status, 422);

    // A new jar and a login by password show that the activation is stored with the account and
    // not just with the session that was open at the time.
    Browser fresh{&server};
    ASSERT_EQ(fresh.post("/login", "email=" + FormValue(email) + "&password=" + kPassword).status,
              303);
    EXPECT_FALSE(contains(fresh.get("/issues").body, "noch nicht aktiviert"));
}

// --- hostile and broken input ------------------------------------------

TEST_F(WebTest, UnreadableFormsAnswerBadRequest) {
    Browser a = admin();
    auto id = createIssue(a, "Formular");
    const std::string path = "/issues/" + std::to_string(id);
    // One byte more than 1 MiB of text, plus "title=", is refused with 400. The case with 9 << 20,
    // or 9,437,184 bytes, meets a different limit and gets 413.
    const std::string oversize = "title=" + std::string(1'048'577, 'x');
    // The rows cover broken percent escapes in the body, a semicolon as separator, a broken query
    // beside a good body, a content type without a slash, and two sizes. The type is part of each
    // row because Browser::post would fix it.
    struct Case {
        std::string method, path, body, type;
        long status;
    } cases[] = {
        {"POST", "/login", "email=%zz", "application/x-www-form-urlencoded", 400},
        {"POST", "/register", "a=1;b=2", "application/x-www-form-urlencoded", 400},
        {"POST", "/users/activated", "token=%", "application/x-www-form-urlencoded", 400},
        {"POST", "/issues", "title=%G1", "application/x-www-form-urlencoded", 400},
        {"PATCH", path, "title=%", "application/x-www-form-urlencoded", 400},
        {"PATCH", path + "?x=%zz", "title=ok", "application/x-www-form-urlencoded", 400},
        {"POST", "/login", "email=a", "no-slash", 400},
        {"PATCH", path, oversize, "application/x-www-form-urlencoded", 400},
        {"PATCH", path, std::string(9 << 20, 'x'), "application/x-www-form-urlencoded", 413},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters of the body go into the trace, so a failure does not print
        // megabytes.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 20));
        auto r = a.send(c.method, c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(r.body, "Bad Request\n");
        }
    }
    // One of the refused PATCH requests had a readable title in its body and a broken query. The
    // unchanged title shows that nothing is applied when either part cannot be read.
    EXPECT_EQ(db_->Query("SELECT title FROM issues WHERE id = " + std::to_string(id)), "Formular");
}

TEST_F(WebTest, TextTheDatabaseCannotStoreNeverReachesIt) {
    const size_t logged = errorLines(*server_);
    // Two bytes that never occur in UTF-8, a zero byte, which is valid UTF-8 but which PostgreSQL
    // text cannot hold, a lead byte without its continuation, and an overlong form of the slash.
    // They fail for different reasons and must get the same answers.
    for (const std::string bad : {"%FF%FE", "a%00b", "%C3%28", "%C0%AF"}) {
        SCOPED_TRACE(bad);
        // The form now has the name twice, first the good one and then the bad one, and the bad
        // one must still be found.
        auto reg =
            browser().post("/register", registrationForm("t@e2e.test", "t-user") + "&name=" + bad);
        EXPECT_EQ(reg.status, 422);
        EXPECT_TRUE(contains(reg.body,
                             "Das Feld „Name“ enthält Zeichen, die nicht gespeichert "
                             "werden können."));
        auto login = browser().post("/login", "email=" + bad + "&password=x");
        EXPECT_EQ(login.status, 422);
        EXPECT_TRUE(contains(login.body, "E-Mail-Adresse"));
        EXPECT_EQ(browser().post("/users/activated", "token=" + bad).status, 422);

        Browser a = admin();
        auto create = a.post("/issues", "title=" + bad + "&description=d&options=a&options=b");
        EXPECT_EQ(create.status, 400);
        auto patch = a.send("PATCH", "/issues/1", "description=" + bad);
        EXPECT_EQ(patch.status, 400);
    }
    EXPECT_EQ(db_->Query("SELECT count(*) FROM users WHERE email = 't@e2e.test'"), "0");
    // "a" is what would remain of the second text if it were cut at its zero byte, so this also
    // rules out a silently shortened title.
    EXPECT_EQ(db_->Query("SELECT count(*) FROM issues WHERE title = 'a'"), "0");
    EXPECT_EQ(errorLines(*server_), logged) << "a client's bad text is no server error";
}

TEST_F(WebTest, MarkupInIssuesIsShownAsText) {
    Browser a = admin();
    // The text tries three ways out: a tag in the page's text, the quotes that would end an
    // attribute, and a handler that would then become an attribute of its own.
    const std::string hostile = R"(<script>alert(1)</script>"' onmouseover=alert(2) x=)";
    auto id = createIssue(a, hostile,
                          "options=" + FormValue("<img src=x onerror=alert(3)>") + "&options=Nein");
    // createIssue sends a fixed description, so the markup is written straight into the row. It
    // also shows that the escaping happens on output and does not depend on what the form let
    // through.
    db_->Query("UPDATE issues SET description = '</div><script>alert(4)</script>' WHERE id = " +
               std::to_string(id));
    for (const std::string& path : {std::string("/issues"), "/issues/" + std::to_string(id)}) {
        SCOPED_TRACE(path);
        auto r = a.get(path);
        ASSERT_EQ(r.status, 200);
        // The search includes "alert" because the pages have script tags of their own. The
        // positive check below is needed as well, since a page that left the title out would pass
        // these three.
        EXPECT_FALSE(contains(r.body, "<script>alert"));
        EXPECT_FALSE(contains(r.body, "<img src=x"));
        EXPECT_FALSE(contains(r.body, "\" onmouseover"));
        EXPECT_TRUE(
            contains(r.body, "&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39; onmouseover"));
    }
    auto page = a.get("/issues/" + std::to_string(id));
    EXPECT_TRUE(contains(page.body, R"(value="&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;)"))
        << "inside the edit form's attribute";
    EXPECT_TRUE(contains(page.body, "&lt;/div&gt;&lt;script&gt;alert(4)"));
}

// --- the template files, read for every answer -----------------------------

class WebTemplatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs apart. A directory left by an
        // aborted run is removed first, so the copy starts from nothing.
        dir_ = fs::temp_directory_path() /
               ("molvan-web-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "web");
        // The source path is relative, so the tests must be started in the directory that contains
        // web.
        fs::copy("web", dir_ / "web", fs::copy_options::recursive);
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(
            db_->Dsn(),
            std::vector<std::string>{"-limiter-enabled=false", "-web-dir", (dir_ / "web").string()},
            std::vector<std::string>{}, "molvan", dir_.string());
    }
    void TearDown() override {
        // The server reads the files and uses the database, so it is stopped before either is
        // removed.
        server_.reset();
        db_.reset();
        fs::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before the next request. An existing file is overwritten in place and keeps its
        // inode, which KeptSetsFollowTheirFiles builds on.
        std::ofstream(dir_ / "web/html" / name) << text;
    }

    fs::path dir_;
    std::unique_ptr<ScratchDatabase> db_;
    std::unique_ptr<Server> server_;
};

TEST_F(WebTemplatesTest, MissingPageFileAnswers500AndLogsOnce) {
    fs::remove(dir_ / "web/html/register.page.tmpl");
    const size_t before = errorLines(*server_);
    auto r = Get(server_->Url("/register"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // Waiting for one more line and comparing for equality covers both a missing line and a
    // duplicate already written.
    EXPECT_EQ(errorLinesReaching(*server_, before + 1), before + 1);
    EXPECT_TRUE(contains(server_->Proc().Stdout(), R"("request_url":"/register")"));
    EXPECT_EQ(Get(server_->Url("/")).status, 200) << "other pages still render";
}

TEST_F(WebTemplatesTest, ChangesTakeEffectWithTheNextRequest) {
    write("register.page.tmpl",
          R"({{define "title"}}T{{end}}{{define "main"}}<p>erste Fassung</p>{{end}})");
    EXPECT_TRUE(contains(Get(server_->Url("/register")).body, "erste Fassung"));
    write("register.page.tmpl",
          R"({{define "title"}}T{{end}}{{define "main"}}<p>zweite Fassung</p>{{end}})");
    EXPECT_TRUE(contains(Get(server_->Url("/register")).body, "zweite Fassung"));
}

// A parsed set is kept while its files keep size, time and inode; a file
// written moments ago is parsed for every request until it has settled.
TEST_F(WebTemplatesTest, KeptSetsFollowTheirFiles) {
    const fs::path page = dir_ / "web/html/register.page.tmpl";
    // Setting the file's time about an hour back makes it look settled. With its real, recent time
    // it would be parsed for every request and the test would say nothing about the kept set.
    auto version = [&](const std::string& text, std::chrono::seconds age) {
        write("register.page.tmpl",
              R"({{define "title"}}T{{end}}{{define "main"}}<p>)" + text + "</p>{{end}}");
        fs::last_write_time(page, fs::file_time_type::clock::now() - age);
    };
    auto body = [&] { return Get(server_->Url("/register")).body; };
    version("Fassung A", 3600s);
    EXPECT_TRUE(contains(body(), "Fassung A"));
    EXPECT_TRUE(contains(body(), "Fassung A")) << "from the kept set";
    version("Fassung B", 3599s);  // the same size, another time
    EXPECT_TRUE(contains(body(), "Fassung B"));
    version("Fassung C", 3599s);  // the same size and time
    const fs::path fresh = dir_ / "web/html/fresh.tmpl";
    fs::copy_file(page, fresh);
    // The copy gets a time of its own, so the page's time is put on it; otherwise the changed time
    // would give the new version away and the inode would not be tested. Renaming within one
    // directory then swaps the file in one step.
    fs::last_write_time(fresh, fs::last_write_time(page));
    fs::rename(fresh, page);  // another inode, as editors save
    EXPECT_TRUE(contains(body(), "Fassung C"));
    // A kept set must not outlive its file: once the page is gone the answer is 500, although this
    // set was rendered a moment ago.
    fs::remove(page);
    EXPECT_EQ(Get(server_->Url("/register")).status, 500);
}

TEST_F(WebTemplatesTest, DictWithAnOddCountStopsThePage) {
    // Three arguments leave the key "b" without a value. The paragraph before the call is already
    // on its way by then, so the page breaks off after "vorher" and keeps its 200, while a file
    // that is missing from the start can still answer 500.
    write("register.page.tmpl", R"({{define "title"}}T{{end}}{{define "main"}}<p>vorher</p>)"
                                R"({{with dict "a" 1 "b"}}{{.a}}{{end}}<p>nachher</p>{{end}})");
    const size_t before = errorLines(*server_);
    auto r = Get(server_->Url("/register"));
    EXPECT_EQ(r.status, 200) << "the status was sent before";
    EXPECT_TRUE(contains(r.body, "<p>vorher</p>"));
    EXPECT_FALSE(contains(r.body, "nachher"));
    EXPECT_EQ(errorLinesReaching(*server_, before + 1), before + 1);
    EXPECT_TRUE(contains(server_->Proc().Stdout(), "dict requires an even number of arguments"));

    // Eight arguments make four pairs. The number 2 and the value true become the text keys "2"
    // and "true", and the second "a" replaces the first, so the output is 3/zwei/wahr and not
    // 1/zwei/wahr. The request has no session, so hasPermission is false and the else branch is
    // shown.
    write(
        "register.page.tmpl",
        R"({{define "title"}}T{{end}}{{define "main"}})"
        R"({{with dict "a" 1 2 "zwei" true "wahr" "a" 3}}{{.a}}/{{index . "2"}}/{{index . "true"}}{{end}})"
        R"({{if hasPermission "issues:write"}}darf{{else}}darf nicht{{end}}{{end}})");
    auto ok = Get(server_->Url("/register"));
    EXPECT_TRUE(contains(ok.body, "3/zwei/wahr")) << ok.body;
    EXPECT_TRUE(contains(ok.body, "darf nicht"));
}

}  // namespace
}  // namespace e2e
