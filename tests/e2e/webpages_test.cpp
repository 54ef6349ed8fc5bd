// The web interface's answers as browsers meet them: error pages for
// navigations (plain text for every other client), compressed text answers,
// cache rules for pages and versioned static files, and where the program
// finds its web files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kNavigation =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Reads in binary so the result can be compared byte for byte with an HTTP body. The path is
// relative to the working directory, and a file that cannot be opened yields an empty string, not
// an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One database and one server serve the whole suite, so what a test stores stays visible to the
// later ones. The limiter is off because the many requests would otherwise run into 429 answers.
// member_ is the account behind the signed-in cases, and /users has to refuse it.
class WebPagesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new ScratchDatabase();
        server_ = new Server(db_->Dsn(), {"-limiter-enabled=false"});
        member_ = SeedMembers(*db_, 1, "")[0];
    }
    static void TearDownTestSuite() {
        // The server goes first, as it was started on this database's DSN and must not outlive it.
        delete server_;
        delete db_;
    }
    // Takes the headers by value, so the session cookie can be appended without changing the
    // caller's list.
    static HttpResponse fetch(const std::string& method, const std::string& path,
                              std::vector<std::string> headers, bool signed_in = false) {
        if (signed_in) headers.push_back("Cookie: session=" + member_.token);
        return Fetch({.method = method, .url = server_->Url(path), .headers = headers});
    }

    static inline ScratchDatabase* db_ = nullptr;
    static inline Server* server_ = nullptr;
    static inline Member member_;
};

TEST_F(WebPagesTest, ErrorPagesForNavigations) {
    // h1 is looked for as the page's heading and, in the htmx fragment, inside a strong element.
    // link is the way out the page must offer: "/" for visitors, "/issues" for members. plain is
    // the exact body for other clients, line end included.
    struct Case {
        std::string name, method, path;
        bool signed_in;
        int status;
        std::string h1, link, plain;
    };
    // The cases differ in where the request fails: no route, wrong method, missing right, a route
    // whose record does not exist, and a query that cannot be parsed, since %zz is no valid
    // percent escape.
    const Case cases[] = {
        {"unknown path", "GET", "/gibt-es-nicht", false, 404, "Seite nicht gefunden", "/",
         "404 page not found\n"},
        {"unknown path, member", "GET", "/gibt-es-nicht", true, 404, "Seite nicht gefunden",
         "/issues", "404 page not found\n"},
        {"wrong method", "PUT", "/register", false, 405, "Aktion nicht möglich", "/",
         "Method Not Allowed\n"},
        {"no right", "GET", "/users", true, 403, "Kein Zugriff", "/issues", "Forbidden\n"},
        {"unknown issue", "GET", "/issues/999999", true, 404, "Seite nicht gefunden", "/issues",
         "404 page not found\n"},
        {"broken form", "POST", "/login?x=%zz", false, 400, "Ungültige Anfrage", "/",
         "Bad Request\n"},
    };
    for (const Case& c : cases) {
        auto page = fetch(c.method, c.path, {kNavigation}, c.signed_in);
        EXPECT_EQ(page.status, c.status) << c.name;
        EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
        EXPECT_TRUE(contains(page.body, "<html lang=\"de\">")) << c.name;
        EXPECT_TRUE(contains(page.body, "<h1>" + c.h1 + "</h1>")) << c.name << ": " << page.body;
        EXPECT_TRUE(contains(page.body, "href=\"" + c.link + "\"")) << c.name;
        // The site header shows that the error is rendered inside the normal layout and is not a
        // bare heading.
        EXPECT_TRUE(contains(page.body, "class=\"site-header\"")) << c.name;
        // The page's own htmx requests get its words as a fragment, not a page.
        auto fragment = fetch(c.method, c.path, {kNavigation, "HX-Request: true"}, c.signed_in);
        EXPECT_EQ(fragment.status, c.status) << c.name;
        EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
        EXPECT_TRUE(contains(fragment.body, "<strong>" + c.h1 + "</strong>")) << fragment.body;
        // Searched without the closing bracket, so that an html tag with attributes such as lang
        // is found too.
        EXPECT_FALSE(contains(fragment.body, "<html")) << c.name;
        // curl and fetch() keep the plain text.
        for (const std::vector<std::string>& headers :
             {std::vector<std::string>{}, {"Accept: */*"}}) {
            auto plain = fetch(c.method, c.path, headers, c.signed_in);
            EXPECT_EQ(plain.status, c.status) << c.name;
            EXPECT_EQ(plain.body, c.plain) << c.name;
            EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

// Needs a server of its own, because the shared one runs with the limiter switched off.
TEST_F(WebPagesTest, TooManyRequestsIsAPageForANavigation) {
    ScratchDatabase db;
    // With a burst of 1 the first request uses up the allowance, and at 0.01 requests a second the
    // next one is due after about 100 seconds. The second and third requests of the loop are
    // therefore refused.
    Server limited(db.Dsn(), {"-limiter-burst", "1", "-limiter-rps", "0.01"});
    HttpResponse last;
    for (int i = 0; i < 3; ++i) {
        last = Fetch({.url = limited.Url("/register"), .headers = {kNavigation}});
    }
    EXPECT_EQ(last.status, 429);
    EXPECT_TRUE(contains(last.body, "<h1>Zu viele Anfragen</h1>")) << last.body;
    // Still inside the same 100 seconds, so this fourth request is refused as well, now without
    // the navigation header.
    auto plain = Get(limited.Url("/register"));
    EXPECT_EQ(plain.status, 429);
    EXPECT_EQ(plain.body, "Too Many Requests\n");
}

TEST_F(WebPagesTest, TextAnswersAreCompressedWhenAsked) {
    const std::string htmx = readFile("web/static/htmx.min.js");
    // Stops the test if the script was not found, as readFile would then have returned an empty
    // string and the comparison at the end would mean little.
    ASSERT_GT(htmx.size(), 10'000u);
    // One file from disk and one rendered page, so both kinds of answer are covered.
    for (const std::string& path : {std::string("/static/htmx.min.js"), std::string("/register")}) {
        // The client offers three encodings; gzip is the one expected back.
        auto gz = fetch("GET", path, {"Accept-Encoding: gzip, deflate, br"});
        ASSERT_EQ(gz.status, 200) << path;
        EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << path;
        // Without Vary, a shared cache could hand the compressed body to a client that never asked
        // for gzip.
        EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding") << path;
        ASSERT_GT(gz.body.size(), 2u);
        // Every gzip stream starts with these two bytes. Finding them shows that the body really
        // is compressed and that the test client has not unpacked it.
        EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b") << path;
        auto plain = fetch("GET", path, {});
        EXPECT_EQ(plain.Header("Content-Encoding"), "") << path;
        // Compression must at least halve the text: a plain body of 10,000 bytes has to arrive in
        // fewer than 5,000.
        EXPECT_LT(gz.body.size() * 2, plain.body.size()) << path;
    }
    EXPECT_EQ(fetch("GET", "/static/htmx.min.js", {}).body, htmx);
}

TEST_F(WebPagesTest, VersionedStaticFilesAreKeptForAYear) {
    auto page = fetch("GET", "/register", {kNavigation});
    ASSERT_EQ(page.status, 200);
    // no-cache lets a browser store the page but makes it ask again before each reuse. A stored
    // page could otherwise go on naming old versions of the static files.
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page.body, m, std::regex(R"(/static/style\.css\?v=([0-9a-f]{16}))")))
        << page.body;
    // m[0] is the whole match, path and version together, for example /static/style.css?v=
    // followed by 16 hex digits. It is requested exactly as the page wrote it.
    const std::string url = m[0];
    auto versioned = fetch("GET", url, {});
    EXPECT_EQ(versioned.status, 200);
    // 31536000 seconds are 365 days of 86400 seconds. Such a lifetime fits only because a changed
    // file is meant to be named with another v.
    EXPECT_EQ(versioned.Header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(versioned.body, readFile("web/static/style.css"));
    // A missing or different v still gets the file, but without the long lifetime. Otherwise a
    // browser could hold content for a year under a URL that does not identify it.
    for (const std::string& other :
         {std::string("/static/style.css"), std::string("/static/style.css?v=0000000000000000")}) {
        auto r = fetch("GET", other, {});
        EXPECT_EQ(r.status, 200) << other;
        EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << other;
    }
    // Every static file a page names carries its version.
    std::regex unversioned(R"((src|href)="/static/[^"?]+")");
    // The pattern needs the closing quote to come before any question mark: src="/static/a.js"
    // would match, while src="/static/a.js?v=1" does not.
    EXPECT_FALSE(std::regex_search(page.body, unversioned)) << page.body;
}

// Marks the body as an HTML form. In this encoding a plus sign stands for a space and & separates
// fields, so values such as "+43 1 234" go through FormValue first.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// A failed registration shows what was typed (never the password) and ties
// each fault to its field.
TEST_F(WebPagesTest, RegistrationKeepsWhatWasTyped) {
    // The e-mail address, which has no @, is the single fault in this form. The empty alt_name
    // must not count as one, and the angle brackets in the address are there to test escaping.
    const std::string body =
        "username=erika-form&email=" + FormValue("keine-adresse") +
        "&password=geheim-geheim&name=" + FormValue("Erika Muster") +
        "&alt_name=&date_of_birth=1990-04-01&country=DE&phone_number=" + FormValue("+43 1 234") +
        "&address=" + FormValue("Ring 1 <Wien>");
    auto r = Fetch(
        {.method = "POST", .url = server_->Url("/register"), .headers = {kForm}, .body = body});
    EXPECT_EQ(r.status, 422);
    // Each text carries the value together with its markup, so a value shown in the wrong field or
    // unescaped is not found. The address must come back as &lt;Wien&gt;, not as a tag.
    for (std::string_view kept :
         {R"(name="username" autocomplete="username" required value="erika-form")",
          R"(value="keine-adresse" aria-invalid="true" aria-describedby="reg-email-error")",
          R"(value="Erika Muster")", R"(value="DE")", R"(value="1990-04-01")",
          ">Ring 1 &lt;Wien&gt;</textarea>"}) {
        EXPECT_TRUE(contains(r.body, std::string(kept))) << kept << "\n" << r.body;
    }
    EXPECT_FALSE(contains(r.body, "geheim-geheim"));
    // The id is the one the input's aria-describedby names above; screen readers need the two to
    // agree.
    EXPECT_TRUE(contains(
        r.body,
        R"(<p class="field-error" id="reg-email-error"><span>Bitte geben Sie eine gültige E-Mail-Adresse an.</span> <span lang="en">(must be a valid email address)</span></p>)"))
        << r.body;
    // Kept in a variable because sregex_iterator stores a pointer to the regex and does not accept
    // a temporary.
    std::regex invalid("aria-invalid=\"true\"");
    // The distance between the first match and the end iterator is the number of matches. One
    // means that no valid field was marked along with the e-mail address.
    EXPECT_EQ(std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), invalid),
                            std::sregex_iterator()),
              1);
}

// A failed issue creation still redirects to the list, which shows its
// faults and values once, from a cookie of a minute.
TEST_F(WebPagesTest, FailedIssueCreationIsShownOnceOnTheList) {
    const std::string admin = SeedMembers(*db_, 1, "admin")[0].token;
    // The fault is the single option "Ja": an issue needs two to ten of them.
    auto post = Fetch({.method = "POST",
                       .url = server_->Url("/issues"),
                       .headers = {kForm, "Cookie: session=" + admin},
                       .body = "title=" + FormValue("Neue Satzung") +
                               "&description=" + FormValue("Über die Satzung") +
                               "&start_date=2027-03-01&start_clock=09:30&options=Ja"});
    // A 303 makes the browser fetch the list with GET, so reloading it does not send the form
    // again.
    EXPECT_EQ(post.status, 303);
    EXPECT_EQ(post.Header("Location"), "/issues");
    std::string flash;
    for (const std::string& c : post.Headers("Set-Cookie")) {
        // Keeps the name=value part up to the first semicolon, which is all a browser sends back.
        // "issue_form=abc; Path=/issues" becomes "issue_form=abc".
        if (c.rfind("issue_form=", 0) == 0) flash = c.substr(0, c.find(';'));
        if (c.rfind("issue_form=", 0) == 0) {
            EXPECT_TRUE(contains(c, "Path=/issues; Max-Age=60; HttpOnly; SameSite=Lax")) << c;
        }
    }
    ASSERT_FALSE(flash.empty());
    // Session and form cookie travel in one Cookie header, as a browser would send them.
    auto list = Fetch(
        {.url = server_->Url("/issues"), .headers = {"Cookie: session=" + admin + "; " + flash}});
    ASSERT_EQ(list.status, 200);
    for (std::string_view shown :
         {R"(value="Neue Satzung")", ">Über die Satzung</textarea>", R"(value="2027-03-01")",
          R"(value="09:30")", R"(id="issue-option-1" name="options" value="Ja" required)",
          R"(aria-describedby="issue-options-error")",
          "Bitte geben Sie zwei bis zehn Antwortmöglichkeiten an.",
          "must provide at least two options"}) {
        EXPECT_TRUE(contains(list.body, std::string(shown))) << shown << "\n" << list.body;
    }
    bool dropped = false;
    for (const std::string& c : list.Headers("Set-Cookie")) {
        // An empty value with Max-Age=0 tells the browser to delete the cookie. This is what
        // limits the faults to a single showing.
        dropped = dropped || (c.rfind("issue_form=;", 0) == 0 && contains(c, "Max-Age=0"));
    }
    EXPECT_TRUE(dropped);
    // Sent without the form cookie, as a browser would after the deletion. The missing title also
    // shows that the failed issue was not stored.
    auto again = Fetch({.url = server_->Url("/issues"), .headers = {"Cookie: session=" + admin}});
    EXPECT_FALSE(contains(again.body, "Neue Satzung"));
    EXPECT_FALSE(contains(again.body, "aria-invalid"));
}

// After signing in, a member lands on the page first asked for, if it is one
// of this site's.
TEST_F(WebPagesTest, SignInLeadsBackToTheAskedPage) {
    auto asked = Fetch({.url = server_->Url("/issues/7?x=1")});
    EXPECT_EQ(asked.status, 303);
    // The target is percent-encoded (%2F is a slash, %3F a question mark, %3D an equals sign), so
    // its own query x=1 stays inside next and does not become a parameter of the home page.
    EXPECT_EQ(asked.Header("Location"), "/?next=%2Fissues%2F7%3Fx%3D1");
    auto home = Fetch({.url = server_->Url(asked.Header("Location"))});
    EXPECT_TRUE(contains(home.body, R"(<input type="hidden" name="next" value="/issues/7?x=1">)"))
        << home.body;

    const std::string email = "next-" + std::to_string(getpid()) + "@example.test";
    auto reg = Fetch(
        {.method = "POST",
         .url = server_->Url("/register"),
         .headers = {kForm},
         .body = "username=next" + std::to_string(getpid()) + "&email=" + FormValue(email) +
                 "&password=pa55word-long&name=N&country=AT&phone_number=" + FormValue("+43 1") +
                 "&address=R&date_of_birth=1990-01-01"});
    // The logins below need this account, so going on without it would only produce follow-up
    // failures.
    ASSERT_EQ(reg.status, 303) << reg.body;
    struct Case {
        std::string next, location;
    };
    // A leading slash alone does not make a target local. Browsers read //evil.test/ as another
    // host and treat a backslash like a slash, so both must fall back to /issues, as must a full
    // URL and an empty next.
    for (const Case& c : {Case{"/issues/7?x=1", "/issues/7?x=1"}, Case{"", "/issues"},
                          Case{"//evil.test/", "/issues"}, Case{"/\\evil.test", "/issues"},
                          Case{"https://evil.test/", "/issues"}}) {
        auto login = Fetch({.method = "POST",
                            .url = server_->Url("/login"),
                            .headers = {kForm},
                            .body = "email=" + FormValue(email) +
                                    "&password=pa55word-long&next=" + FormValue(c.next)});
        EXPECT_EQ(login.status, 303) << c.next << login.body;
        EXPECT_EQ(login.Header("Location"), c.location) << c.next;
    }
}

// The program finds its web files beside (or above) its executable, whatever
// its working directory, or in -web-dir.
TEST_F(WebPagesTest, WebFilesOutsideTheWorkingDirectory) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const fs::path scratch =
        fs::temp_directory_path() / ("molvan-webdir-" + std::to_string(getpid()));
    // Clears what an aborted run with the same process id may have left; a missing directory is no
    // error here.
    fs::remove_all(scratch);
    fs::create_directories(scratch / "cwd");
    fs::copy("web", scratch / "web", fs::copy_options::recursive);
    {
        // The temporary stream is closed at the end of this statement, so the template is
        // completely on disk before a server reads it. Only the copy under scratch changes.
        std::ofstream(scratch / "web/html/error.page.tmpl")
            << R"({{define "title"}}x{{end}}{{define "main"}}<h1>Eigene Fehlerseite</h1>{{end}})";
    }
    ScratchDatabase db;
    {
        // Started in an empty directory and without -web-dir, so a path relative to the working
        // directory would find nothing.
        Server elsewhere(db.Dsn(), {"-limiter-enabled=false"}, {}, "molvan",
                         (scratch / "cwd").string());
        auto r = Fetch({.url = elsewhere.Url("/register")});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(r.body, "Mitglied werden"));
        EXPECT_EQ(Fetch({.url = elsewhere.Url("/static/style.css")}).status, 200);
    }
    {
        // The copy differs from the program's usual files in its error template. The custom
        // heading therefore proves that -web-dir takes precedence over the files found from the
        // executable.
        Server own(db.Dsn(), {"-limiter-enabled=false", "-web-dir", (scratch / "web").string()}, {},
                   "molvan", (scratch / "cwd").string());
        auto r = Fetch({.url = own.Url("/nirgends"), .headers = {kNavigation}});
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(contains(r.body, "<h1>Eigene Fehlerseite</h1>")) << r.body;
    }
    // Both servers ended with their blocks, so nothing uses the directory any more.
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace e2e
