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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class WebPagesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new ScratchDatabase();
        server_ = new Server(db_->Dsn(), {"-limiter-enabled=false"});
        member_ = SeedMembers(*db_, 1, "")[0];
    }
    static void TearDownTestSuite() {
        delete server_;
        delete db_;
    }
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
    struct Case {
        std::string name, method, path;
        bool signed_in;
        int status;
        std::string h1, link, plain;
    };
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
    };
    for (const Case& c : cases) {
        auto page = fetch(c.method, c.path, {kNavigation}, c.signed_in);
        EXPECT_EQ(page.status, c.status) << c.name;
        EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
        EXPECT_TRUE(contains(page.body, "<html lang=\"de\">")) << c.name;
        EXPECT_TRUE(contains(page.body, "<h1>" + c.h1 + "</h1>")) << c.name << ": " << page.body;
        EXPECT_TRUE(contains(page.body, "href=\"" + c.link + "\"")) << c.name;
        EXPECT_TRUE(contains(page.body, "class=\"site-header\"")) << c.name;
        // curl, fetch() and the page's own htmx requests keep the plain text.
        for (const std::vector<std::string>& headers :
             {std::vector<std::string>{}, {"Accept: */*"}, {kNavigation, "HX-Request: true"}}) {
            auto plain = fetch(c.method, c.path, headers, c.signed_in);
            EXPECT_EQ(plain.status, c.status) << c.name;
            EXPECT_EQ(plain.body, c.plain) << c.name;
            EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

TEST_F(WebPagesTest, TooManyRequestsIsAPageForANavigation) {
    ScratchDatabase db;
    Server limited(db.Dsn(), {"-limiter-burst", "1", "-limiter-rps", "0.01"});
    HttpResponse last;
    for (int i = 0; i < 3; ++i) {
        last = Fetch({.url = limited.Url("/register"), .headers = {kNavigation}});
    }
    EXPECT_EQ(last.status, 429);
    EXPECT_TRUE(contains(last.body, "<h1>Zu viele Anfragen</h1>")) << last.body;
    auto plain = Get(limited.Url("/register"));
    EXPECT_EQ(plain.status, 429);
    EXPECT_EQ(plain.body, "Too Many Requests\n");
}

TEST_F(WebPagesTest, TextAnswersAreCompressedWhenAsked) {
    const std::string htmx = readFile("web/static/htmx.min.js");
    ASSERT_GT(htmx.size(), 10'000u);
    for (const std::string& path : {std::string("/static/htmx.min.js"), std::string("/register")}) {
        auto gz = fetch("GET", path, {"Accept-Encoding: gzip, deflate, br"});
        ASSERT_EQ(gz.status, 200) << path;
        EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << path;
        EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding") << path;
        ASSERT_GT(gz.body.size(), 2u);
        EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b") << path;
        auto plain = fetch("GET", path, {});
        EXPECT_EQ(plain.Header("Content-Encoding"), "") << path;
        EXPECT_LT(gz.body.size() * 2, plain.body.size()) << path;
    }
    EXPECT_EQ(fetch("GET", "/static/htmx.min.js", {}).body, htmx);
}

TEST_F(WebPagesTest, VersionedStaticFilesAreKeptForAYear) {
    auto page = fetch("GET", "/register", {kNavigation});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page.body, m, std::regex(R"(/static/style\.css\?v=([0-9a-f]{16}))")))
        << page.body;
    const std::string url = m[0];
    auto versioned = fetch("GET", url, {});
    EXPECT_EQ(versioned.status, 200);
    EXPECT_EQ(versioned.Header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(versioned.body, readFile("web/static/style.css"));
    for (const std::string& other :
         {std::string("/static/style.css"), std::string("/static/style.css?v=0000000000000000")}) {
        auto r = fetch("GET", other, {});
        EXPECT_EQ(r.status, 200) << other;
        EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << other;
    }
    // Every static file a page names carries its version.
    std::regex unversioned(R"((src|href)="/static/[^"?]+")");
    EXPECT_FALSE(std::regex_search(page.body, unversioned)) << page.body;
}

// The program finds its web files beside (or above) its executable, whatever
// its working directory, or in -web-dir.
TEST_F(WebPagesTest, WebFilesOutsideTheWorkingDirectory) {
    const fs::path scratch =
        fs::temp_directory_path() / ("molvan-webdir-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "cwd");
    fs::copy("web", scratch / "web", fs::copy_options::recursive);
    {
        std::ofstream(scratch / "web/html/error.page.tmpl")
            << R"({{define "title"}}x{{end}}{{define "main"}}<h1>Eigene Fehlerseite</h1>{{end}})";
    }
    ScratchDatabase db;
    {
        Server elsewhere(db.Dsn(), {"-limiter-enabled=false"}, {}, "molvan",
                         (scratch / "cwd").string());
        auto r = Fetch({.url = elsewhere.Url("/register")});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(contains(r.body, "Mitglied werden"));
        EXPECT_EQ(Fetch({.url = elsewhere.Url("/static/style.css")}).status, 200);
    }
    {
        Server own(db.Dsn(), {"-limiter-enabled=false", "-web-dir", (scratch / "web").string()}, {},
                   "molvan", (scratch / "cwd").string());
        auto r = Fetch({.url = own.Url("/nirgends"), .headers = {kNavigation}});
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(contains(r.body, "<h1>Eigene Fehlerseite</h1>")) << r.body;
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace e2e
