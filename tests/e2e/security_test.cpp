// The server's defences over real HTTP: state-changing web requests from other
// sites refused, the session cookie's Secure flag, the security headers, the
// per-address sign-in throttle and the client address behind trusted proxies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Starts real server processes with chosen flags, sends them crafted requests and judges status,
// headers and cookies, and in several tests the database as well. The cross-site tests share one
// server and one database, so rows left by one are still there for the next; they compare values
// before and after a request instead of expecting fixed totals. The other tests start their own
// servers. The throttle and proxy tests choose the loopback address a request comes from, because
// the per-client limiter counts by address and its refusals must not be confused with those of the
// sign-in throttle.
const std::string kPassword = "pa55word-long";
// Compared as a whole string, so a change to the server's policy, even in spacing or order, has to
// be repeated here.
constexpr std::string_view kPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Serialized by the JSON library, so quotes or backslashes in an argument are escaped.
std::string credentials(const std::string& email, const std::string& password) {
    return bj::serialize(bj::object{{"email", email}, {"password", password}});
}

// Gives the whole header value including attributes, so callers can look for "; Secure" or
// "Max-Age=0". The match is at position 0 only, and the result is empty when no session cookie was
// set.
std::string sessionCookie(const HttpResponse& r) {
    for (const auto& v : r.Headers("Set-Cookie")) {
        if (v.rfind("session=", 0) == 0) return v;
    }
    return "";
}

// Registers an activated member through the API (development activates at once).
void registerMember(const Server& server, const std::string& email) {
    // No password is passed, so the helper's default applies; the later sign-ins with kPassword
    // rely on the two being equal.
    auto r =
        Fetch({.method = "POST", .url = server.Url("/v1/users"), .body = RegistrationJSON(email)});
    // A fatal assertion leaves only this helper, not the calling test, which goes on and fails at
    // its next step.
    ASSERT_EQ(r.status, 201) << r.body;
}

// --- cross-site requests ---------------------------------------------------

class CrossSiteTest : public ::testing::Test {
  protected:
    // The limiter is off because the route test alone sends 9 routes times 8 requests from one
    // address. The public URL differs from the loopback address the server listens on, so its
    // origin and the request's own host can be tested apart.
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(
            db_->Dsn(), std::vector<std::string>{"-limiter-enabled=false",
                                                 "-public-url=https://mitglieder.example"});
    }
    // Static members would otherwise live until the program ends; the server goes before the
    // database it uses.
    static void TearDownTestSuite() {
        server_.reset();
        db_.reset();
    }

    // The headers are taken by value because the cookie and content type are appended to them. An
    // empty session sends no cookie, and an empty type means a form.
    static HttpResponse send(const std::string& method, const std::string& path,
                             const std::string& body, const std::string& session,
                             std::vector<std::string> headers, const std::string& type = "") {
        if (!session.empty()) headers.push_back("Cookie: session=" + session);
        headers.push_back("Content-Type: " +
                          (type.empty() ? "application/x-www-form-urlencoded" : type));
        return Fetch(
            {.method = method, .url = server_->Url(path), .headers = headers, .body = body});
    }
    // An issue made through the form; its id.
    static std::string newIssue(const std::string& admin, const std::string& form) {
        auto r = send("POST", "/issues", form, admin, {});
        EXPECT_EQ(r.status, 303) << r.body;
        // The highest id is the new issue's because the tests of this suite run one after another
        // and nothing else writes to this database meanwhile.
        return db_->Query("SELECT max(id) FROM issues");
    }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
};

std::unique_ptr<ScratchDatabase> CrossSiteTest::db_;
std::unique_ptr<Server> CrossSiteTest::server_;

// Every state-changing web route: refused from another site, with nothing
// changed in the database; the same request without those headers works.
TEST_F(CrossSiteTest, StateChangingRoutesRefusedFromOtherSites) {
    // Three separate members, because the routes use them up: logout ends the session of `leaving`
    // and the user deletion removes `victim`, while the admin's session must last through the
    // whole list.
    const std::string admin = SeedMembers(*db_, 1, "admin")[0].token;
    const std::string leaving = SeedMembers(*db_, 1, "")[0].token;
    const std::string victim = std::to_string(SeedMembers(*db_, 1, "")[0].id);
    const std::string email = "csrf-login@e2e.test";
    registerMember(*server_, email);
    struct Route {
        std::string method, path, body, session, type;
        std::string effect;  // SQL whose value the request changes
    };
    const std::string issue_form =
        "title=Neu&description=Frage&start_date=2026-05-01&start_clock=9:30"
        "&end_date=2026-06-01&end_clock=18:00&options=Ja&options=Nein";
    // One issue for each route that targets one, so that deleting an issue cannot disturb the edit
    // or the signature.
    const std::string edited = newIssue(admin, issue_form);
    const std::string deleted = newIssue(admin, issue_form);
    const std::string keyed = newIssue(admin, issue_form);
    // Each request is sent seven times with foreign headers before the one that must work, so its
    // target has to survive the refusals. The effect query must give another value afterwards: the
    // edit turns the title from "Neu" to "Anders", a login adds a token row, a logout removes one.
    const std::vector<Route> routes = {
        {"POST", "/issues", issue_form, admin, "", "SELECT count(*) FROM issues"},
        {"PATCH", "/issues/" + edited, "title=Anders", admin, "",
         "SELECT title FROM issues WHERE id = " + edited},
        {"DELETE", "/issues/" + deleted, "", admin, "", "SELECT count(*) FROM issues"},
        {"POST", "/issues/" + keyed + "/blind-sign", R"({"blinded_vote":"AQ=="})", admin,
         "application/json", "SELECT count(*) FROM blind_signs"},
        {"DELETE", "/users/" + victim, "", admin, "", "SELECT count(*) FROM users"},
        {"POST", "/register",
         "username=csrf-reg&email=csrf-reg%40e2e.test&password=" + kPassword +
             "&name=Erika+Muster&alt_name=&country=AT&phone_number=%2B43+1+234&address=Ring+1"
             "&date_of_birth=1990-04-01",
         "", "", "SELECT count(*) FROM users"},
        {"POST", "/login", "email=csrf-login%40e2e.test&password=" + kPassword, "", "",
         "SELECT count(*) FROM tokens"},
        {"POST", "/dev-login", "", "", "", "SELECT count(*) FROM users"},
        {"POST", "/logout", "", leaving, "", "SELECT count(*) FROM tokens"},
    };
    const std::string own = "Origin: https://mitglieder.example";
    // The cases catch loose comparisons. Matching by prefix would accept
    // mitglieder.example.evil.example, and matching the host alone would accept the http origin.
    // "null" is what browsers send for an opaque origin, such as a sandboxed frame, and
    // "same-site" covers a sibling subdomain, which is refused too.
    const std::vector<std::vector<std::string>> foreign = {
        {"Sec-Fetch-Site: cross-site"},
        {"Sec-Fetch-Site: same-site"},
        {"Sec-Fetch-Site: cross-site", own},  // the fetch metadata decides
        {"Origin: https://evil.example"},
        {"Origin: null"},
        {"Origin: https://mitglieder.example.evil.example"},
        {"Origin: http://mitglieder.example"},  // another scheme is another origin
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.method + " " + route.path);
        // Read once before the refusals, so a change made by any of the seven shows in the
        // comparison that follows it.
        const std::string before = db_->Query(route.effect);
        for (const auto& headers : foreign) {
            SCOPED_TRACE(headers.front());
            auto r = send(route.method, route.path, route.body, route.session, headers, route.type);
            EXPECT_EQ(r.status, 403) << r.body;
            EXPECT_EQ(r.body, "Forbidden\n");
            EXPECT_EQ(sessionCookie(r), "") << "no login CSRF, no forced logout";
            EXPECT_EQ(db_->Query(route.effect), before);
        }
        // The control: same body, session and type, but neither Origin nor Sec-Fetch-Site. It
        // shows that the 403 came from those headers and not from a broken request.
        auto r = send(route.method, route.path, route.body, route.session, {}, route.type);
        // Below 400 takes in both the redirects of the form routes and the plain success of the
        // JSON route.
        EXPECT_LT(r.status, 400) << r.body;
        EXPECT_NE(db_->Query(route.effect), before) << "without the headers it takes effect";
    }
}

// Browsers on this site pass: by fetch metadata, by the public address's
// origin or by the request's own host; reading stays open to every origin.
TEST_F(CrossSiteTest, SameOriginAndReadsPass) {
    const std::string admin = SeedMembers(*db_, 1, "admin")[0].token;
    // This origin matches the address the request is sent to but not the public URL, so it passes
    // only by the rule on the request's own host.
    const std::string host = "Origin: http://127.0.0.1:" + std::to_string(server_->Port());
    // "none" is what a browser sends when the user opens an address directly. The upper-case entry
    // with :443 is the same origin as the plain one, since scheme and host ignore case and 443 is
    // the default port of https.
    const std::vector<std::vector<std::string>> own = {
        {"Sec-Fetch-Site: same-origin"},
        {"Sec-Fetch-Site: none"},
        {"Sec-Fetch-Site: same-origin", "Origin: https://mitglieder.example"},
        {"Origin: https://mitglieder.example"},
        {"Origin: HTTPS://Mitglieder.Example:443"},
        {host},
    };
    for (const auto& headers : own) {
        SCOPED_TRACE(headers.back());
        const std::string before = db_->Query("SELECT count(*) FROM issues");
        auto r = send("POST", "/issues",
                      "title=Hier&description=Frage&start_date=2026-05-01&start_clock=9:30"
                      "&end_date=2026-06-01&end_clock=18:00&options=Ja&options=Nein",
                      admin, headers);
        EXPECT_EQ(r.status, 303) << r.body;
        // A redirect alone would not prove anything was stored; exactly one new row does.
        EXPECT_EQ(std::stoll(db_->Query("SELECT count(*) FROM issues")), std::stoll(before) + 1);
    }
    const std::vector<std::string> evil = {"Sec-Fetch-Site: cross-site",
                                           "Origin: https://evil.example"};
    EXPECT_EQ(send("GET", "/issues", "", admin, evil).status, 200);
    EXPECT_EQ(send("GET", "/", "", "", evil).status, 200);
}

// The cast carries no cookie and stays open to every origin; the API, with
// bearer tokens instead of cookies, does not look at these headers.
TEST_F(CrossSiteTest, CastAndApiOpenToEveryOrigin) {
    const std::vector<std::string> evil = {"Sec-Fetch-Site: cross-site",
                                           "Origin: https://evil.example"};
    // The body holds just an issue id, so the vote itself cannot succeed; the test asks only that
    // the answer is not the origin check's 403.
    auto cast = send("POST", "/votes", R"({"issue_id":1})", "", evil, "application/json");
    EXPECT_NE(cast.status, 403) << cast.body;

    const std::string email = "csrf-api@e2e.test";
    registerMember(*server_, email);
    // With foreign headers the right password still gives 201 and the wrong one 401, so both
    // requests got as far as the password check.
    auto login = send("POST", "/v1/tokens/authentication", credentials(email, kPassword), "", evil,
                      "application/json");
    EXPECT_EQ(login.status, 201) << login.body;
    auto wrong = send("POST", "/v1/tokens/authentication", credentials(email, "wrong-password"), "",
                      evil, "application/json");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
}

// --- the session cookie and the headers ------------------------------------

std::string firstLine(const std::string& log, std::string_view needle) {
    // Walks the log line by line. A last line without a newline ends at the log's size, and the
    // step to end + 1 then passes the size and stops the loop. The result has no newline and is
    // empty when nothing matches.
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (contains(line, needle)) return line;
        at = end + 1;
    }
    return "";
}

TEST(SessionCookie, SecureFollowsThePublicAddress) {
    ScratchDatabase db;
    struct Case {
        std::string env, public_url;
        bool secure, warning;
    };
    // Secure is expected for an https address in either environment, and in production also when
    // no address is set. The warning is expected only for production with a plain http address.
    const Case cases[] = {
        {"production", "https://mitglieder.example", true, false},
        {"production", "http://mitglieder.example", false, true},
        {"production", "HTTPS://mitglieder.example", true, false},
        {"production", "", true, false},  // never plain http: Secure
        {"development", "https://mitglieder.example", true, false},
        {"development", "http://localhost:4000", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " " + c.public_url);
        // Environment and public address are start-up flags, so each case needs a server of its
        // own; the database is shared.
        Server server(db.Dsn(), {"-env", c.env, "-public-url=" + c.public_url});
        // Logging out without a session still sends a clearing cookie, which makes the flag
        // visible in production too, where this test does not use /dev-login.
        auto out = Fetch({.method = "POST", .url = server.Url("/logout")});
        ASSERT_EQ(out.status, 303);
        const std::string cleared = sessionCookie(out);
        EXPECT_EQ(contains(cleared, "; Secure"), c.secure) << cleared;
        EXPECT_TRUE(contains(cleared, "Max-Age=0")) << cleared;
        // Stricter than the cookie: production without a public address has Secure but must not
        // send this header, which needs a known https address.
        EXPECT_EQ(out.Has("Strict-Transport-Security"), c.secure && !c.public_url.empty());
        if (c.secure && !c.public_url.empty()) {
            // 365 days of 86400 seconds.
            EXPECT_EQ(out.Header("Strict-Transport-Security"), "max-age=31536000");
        }
        if (c.env == "development") {
            auto in = Fetch({.method = "POST", .url = server.Url("/dev-login")});
            ASSERT_EQ(in.status, 303);
            EXPECT_EQ(contains(sessionCookie(in), "; Secure"), c.secure) << sessionCookie(in);
        }
        // The text must occur in the server's own warning; rewording that message there means
        // changing it here.
        const std::string warning = firstLine(server.Proc().Stdout(), "without Secure");
        EXPECT_EQ(!warning.empty(), c.warning) << server.Proc().Stdout();
    }
}

TEST(SecurityHeaders, OnPagesStaticFilesAndApiAnswers) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-limiter-enabled=false"});
    const std::string token = SeedMembers(db, 1, "admin")[0].token;
    struct Case {
        std::string name, path;
        std::vector<std::string> headers;
    };
    // The last two paths do not exist: error answers must carry the same headers as pages and
    // files.
    const Case web[] = {
        {"page", "/", {}},
        {"member's page", "/issues", {"Cookie: session=" + token}},
        {"static file", "/static/style.css", {}},
        {"missing static file", "/static/none.css", {}},
        {"unknown path", "/nowhere", {}},
    };
    for (const auto& c : web) {
        SCOPED_TRACE(c.name);
        auto r = Fetch({.url = server.Url(c.path), .headers = c.headers});
        // Status 0 means that no HTTP answer came, so the header checks would only report
        // misleading differences.
        ASSERT_NE(r.status, 0) << r.error;
        EXPECT_EQ(r.Header("Content-Security-Policy"), kPolicy);
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
        EXPECT_FALSE(r.Has("Strict-Transport-Security")) << "public address is http";
    }
    struct ApiCase {
        std::string name, method, path, body;
        std::vector<std::string> headers;
        bool no_store;
    };
    // no_store is expected as soon as a request carries an Authorization header, even with a bad
    // token. The last row signs in with a wrong password, so its answer holds no token and needs
    // no such header; a sign-in that succeeds is checked after the loop.
    const ApiCase api[] = {
        {"health", "GET", "/v1/healthcheck", "", {}, false},
        {"member", "GET", "/v1/users/me", "", {"Authorization: Bearer " + token}, true},
        {"bad token", "GET", "/v1/issues", "", {"Authorization: Bearer x"}, true},
        {"token issued",
         "POST",
         "/v1/tokens/authentication",
         credentials("nobody@e2e.test", "wrong-password"),
         {},
         false},
    };
    for (const auto& c : api) {
        SCOPED_TRACE(c.name);
        auto r = Fetch(
            {.method = c.method, .url = server.Url(c.path), .headers = c.headers, .body = c.body});
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        // For a false expectation any other value, or none, is accepted.
        EXPECT_EQ(r.Header("Cache-Control") == "no-store", c.no_store) << r.Header("Cache-Control");
    }
    // The answer that carries a new token stays out of caches too.
    registerMember(server, "headers@e2e.test");
    auto login = Fetch({.method = "POST",
                        .url = server.Url("/v1/tokens/authentication"),
                        .body = credentials("headers@e2e.test", kPassword)});
    ASSERT_EQ(login.status, 201);
    EXPECT_EQ(login.Header("Cache-Control"), "no-store");
}

// --- guessing passwords ----------------------------------------------------

// From 127.0.0.<n>: every loopback address reaches the server.
HttpResponse loginFrom(const Server& server, int n, const std::string& email,
                       const std::string& password) {
    // A source address of its own for nearly each request keeps the per-client limiter quiet, so
    // that a 429 here comes from the count of failed sign-ins.
    return Fetch({.method = "POST",
                  .url = server.Url("/v1/tokens/authentication"),
                  .body = credentials(email, password),
                  .source = "127.0.0." + std::to_string(n)});
}

// The count belongs to the e-mail address that is typed, not to the network address: ten failures
// spread over ten sources still add up. The steps build on each other, so their order matters:
// fill the count, be refused by API and web, wait, then sign in.
TEST(SignInThrottle, TenFailuresPerAddressThenRefusedUntilTheWindowPasses) {
    ScratchDatabase db;
    // The default limiter (burst 4 per source address) stays on: each
    // address below sends only a few requests.
    Server server(db.Dsn(), {"-login-throttle-window=8s"});
    const std::string email = "throttle@e2e.test";
    registerMember(server, email);

    // Ten wrong passwords at once from ten addresses, the letter case varying.
    for (const std::string& address : {email, std::string("nobody@e2e.test")}) {
        SCOPED_TRACE(address);
        std::vector<std::jthread> guesses;
        // Sized before the threads start, so each writes to its own element and no lock is needed.
        std::vector<long> status(10);
        for (int i = 0; i < 10; ++i) {
            guesses.emplace_back([&, i] {
                std::string typed = address;
                if (i % 2 == 1) typed[0] = static_cast<char>(std::toupper(typed[0]));
                status[i] =
                    loginFrom(server, 10 + i, typed, "wrong-password-" + std::to_string(i)).status;
            });
        }
        // Destroying a jthread joins it, so all ten results are written before they are read.
        guesses.clear();
        for (long s : status) EXPECT_EQ(s, 401);
    }

    // The 11th, from an eleventh address, and even the right password: 429.
    auto known = loginFrom(server, 30, email, "wrong-password-x");
    auto unknown = loginFrom(server, 31, "nobody@e2e.test", "wrong-password-x");
    auto right = loginFrom(server, 32, email, kPassword);
    for (const auto* r : {&known, &unknown, &right}) {
        EXPECT_EQ(r->status, 429) << r->body;
        // The leading zero turns a missing header into 0, which fails the check below instead of
        // making stoi throw; "7" becomes "07" and is still read as 7.
        const int wait = std::stoi("0" + r->Header("Retry-After"));
        EXPECT_GE(wait, 1);
        // The wait can never be longer than the window of 8 seconds set above.
        EXPECT_LE(wait, 8);
    }
    EXPECT_EQ(known.body, unknown.body) << "the answer tells nothing about the account";
    EXPECT_EQ(known.Header("Retry-After").empty(), false);

    // The web's sign-in is the same count.
    auto web = Fetch({.method = "POST",
                      .url = server.Url("/login"),
                      .headers = {"Content-Type: application/x-www-form-urlencoded"},
                      .body = "email=throttle%40e2e.test&password=" + kPassword,
                      .source = "127.0.0.33"});
    // The password is right and the source is new, so only the count filled through the API can
    // cause this refusal.
    EXPECT_EQ(web.status, 429);
    EXPECT_FALSE(web.Header("Retry-After").empty());
    EXPECT_TRUE(contains(web.body, "Zu viele Anmeldeversuche")) << web.body;
    EXPECT_EQ(sessionCookie(web), "");

    // Once the window has passed the right password works, and clears the count.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(right.Header("Retry-After"))) +
                                500ms);
    // The pause was taken from the refused answer itself, so this shows that a client which obeys
    // Retry-After gets in.
    auto after = loginFrom(server, 34, email, kPassword);
    EXPECT_EQ(after.status, 201) << after.body;
    // Attempts are stored under the SHA-256 of the address, not the address itself. `email` is
    // already lower case, so this hash also stands for the capitalised guesses.
    EXPECT_EQ(db.Query("SELECT count(*) FROM sign_in_attempts WHERE address_hash = "
                       "sha256(convert_to('" +
                       email + "', 'UTF8'))"),
              "0");
}

// --- the client address for the limiters -----------------------------------

TEST(TrustedProxies, ForwardedClientCountedOnlyFromTrustedPeers) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-trusted-proxies=127.0.0.2/32, ::1"});
    // `peer` is the address the connection comes from, `forwarded` what it claims in the header;
    // an empty claim sends no header.
    auto from = [&](const std::string& peer, const std::string& forwarded) {
        HttpRequest req{.url = server.Url("/v1/healthcheck"), .source = peer};
        if (!forwarded.empty()) req.headers.push_back("X-Forwarded-For: " + forwarded);
        return Fetch(req).status;
    };
    struct Case {
        std::string name, peer;
        std::vector<std::string> forwarded;  // one request each
        std::vector<long> want;
    };
    const Case cases[] = {
        {"the proxy's clients each have their own bucket",
         "127.0.0.2",
         {"203.0.113.1", "203.0.113.1", "203.0.113.1", "203.0.113.1", "203.0.113.1", "203.0.113.2"},
         {200, 200, 200, 200, 429, 200}},
        {"what the client wrote to the left is not believed",
         "127.0.0.2",
         {"198.51.100.1, 203.0.113.3", "198.51.100.2, 203.0.113.3", "198.51.100.3, 203.0.113.3",
          "198.51.100.4,203.0.113.3", "203.0.113.3"},
         {200, 200, 200, 200, 429}},
        {"an untrusted peer cannot pick its bucket",
         "127.0.0.3",
         {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14"},
         {200, 200, 200, 200, 429}},
        {"a malformed entry falls back to the proxy",
         "127.0.0.2",
         {"junk", "junk", "junk", "junk", "junk"},
         {200, 200, 200, 200, 429}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<long> got;
        // Sent one after another, because the position of the 429 in the list is part of what is
        // checked.
        for (const auto& f : c.forwarded) got.push_back(from(c.peer, f));
        EXPECT_EQ(got, c.want);
    }
}

// The web limiter (burst 4) never counts the static files a page loads.
TEST(WebLimiter, StaticFilesAreNeverCounted) {
    ScratchDatabase db;
    Server server(db.Dsn());
    // Twelve requests are three times the burst, so counting them would bring a 429 within this
    // loop.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Fetch({.url = server.Url("/static/style.css")}).status, 200) << i;
    }
    std::vector<long> pages;
    // Same source address as the files above. Four pages pass, so the files took nothing from the
    // budget, and the fifth is refused, which proves that the limiter was on.
    for (int i = 0; i < 5; ++i) pages.push_back(Fetch({.url = server.Url("/")}).status);
    EXPECT_EQ(pages, (std::vector<long>{200, 200, 200, 200, 429})) << "pages keep their budget";
}

}  // namespace
}  // namespace e2e
