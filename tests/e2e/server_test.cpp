// The running server over real HTTP: dispatch, router fallbacks, CORS, metrics
// and the health check.
#include "tests/e2e/support/server.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/raw_connection.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTrusted = "https://app.zelkora.at";

// One scratch database and one server serve all the TEST_F cases below, so the server's request
// counters run on from test to test. Assert here only on what earlier requests can't change; exact
// counts need a server of their own, as in the Metrics test.
class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        // The database comes first because its DSN is an argument of the server. Three spaces
        // separate the two trusted origins, so the Cors test, which expects both to be accepted,
        // also covers splitting the list on a run of blanks.
        server_ = std::make_unique<Server>(
            db_->Dsn(), std::vector<std::string>{"-env", "staging", "-limiter-enabled=false",
                                                 "-cors-trusted-origins",
                                                 std::string(kTrusted) + "   https://x.test"});
    }
    static void TearDownTestSuite() {
        // The server goes before the database it is connected to, the reverse of the set-up order.
        server_.reset();
        db_.reset();
    }
    static std::string url(const std::string& path) { return server_->Url(path); }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
};

std::unique_ptr<ScratchDatabase> ServerTest::db_;
std::unique_ptr<Server> ServerTest::server_;

TEST_F(ServerTest, HealthcheckAnswersWithTheEnvironment) {
    auto r = Get(url("/v1/healthcheck"));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              "{\n\t\"health_check\": {\n\t\t\"status\": \"available\",\n\t\t\"system_info\": "
              "{\n\t\t\t\"environment\": \"staging\",\n\t\t\t\"version\": \"1\"\n\t\t}\n\t}\n}\n");
}

TEST_F(ServerTest, RedirectsAndFallbacks) {
    // An empty location means that no Location header is expected, since Header() returns an empty
    // string for a missing one.
    struct Case {
        std::string method, path;
        long status;
        std::string location;
    } cases[] = {
        {"GET", "/v1/healthcheck/", 301, "/v1/healthcheck"},
        // Redirects look only at routes of the request's own method.
        {"POST", "/v1/Healthcheck/", 404, ""},
        {"DELETE", "/v1/healthcheck", 405, ""},
        {"GET", "/V1/HEALTHCHECK", 404, ""},  // the dispatcher's prefixes are exact
        {"GET", "/v1", 301, "/v1/"},
        {"GET", "/debug", 301, "/debug/"},
        {"GET", "/v1//healthcheck", 301, "/v1/healthcheck"},
        {"GET", "/static/../v1/healthcheck", 301, "/v1/healthcheck"},
        {"GET", "/nothing-here", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Fetch neither follows redirects nor tidies the path, so the 301 itself is seen and
        // "/static/../v1/healthcheck" reaches the server with its dots.
        auto r = Fetch({.method = c.method, .url = url(c.path)});
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.Header("Location"), c.location);
    }
}

TEST_F(ServerTest, NotFoundAndMethodNotAllowedSpeakEachSidesLanguage) {
    auto web = Get(url("/nothing-here"));
    EXPECT_EQ(web.status, 404);
    EXPECT_EQ(web.body, "404 page not found\n");
    EXPECT_EQ(web.Header("Content-Type"), "text/plain; charset=utf-8");

    auto api = Get(url("/v1/nothing-here"));
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body,
              "{\n\t\"error\": {\n\t\t\"message\": \"the requested resource could not be "
              "found\"\n\t}\n}\n");

    auto put = Fetch({.method = "PUT", .url = url("/v1/healthcheck")});
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.Header("Allow"), "GET, OPTIONS");
    EXPECT_NE(put.body.find("the PUT method is not supported for this resource"),
              std::string::npos);

    auto head = Fetch({.method = "HEAD", .url = url("/v1/healthcheck")});
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.Header("Allow"), "GET, OPTIONS");

    // Without an Origin header this is no preflight: the router answers it, with an Allow list and
    // an empty body.
    auto options = Fetch({.method = "OPTIONS", .url = url("/v1/healthcheck")});
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.Header("Allow"), "GET, OPTIONS");
    EXPECT_EQ(options.body, "");
}

TEST_F(ServerTest, Cors) {
    // Origin together with Access-Control-Request-Method makes this a preflight. The route takes
    // only GET and OPTIONS, so the method list expected below is not the route's own.
    auto preflight = Fetch(
        {.method = "OPTIONS",
         .url = url("/v1/healthcheck"),
         .headers = {std::string("Origin: ") + kTrusted, "Access-Control-Request-Method: DELETE"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kTrusted);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "OPTIONS, PUT, PATCH, DELETE");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    // Two separate Vary lines in this order; a single line with both names joined by a comma would
    // fail.
    EXPECT_EQ(preflight.Headers("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method"}));
    EXPECT_FALSE(preflight.Has("Allow"));  // answered before the router

    // An origin off the list isn't refused: the request goes on to the router, as its Allow header
    // shows, and only the CORS header is missing.
    auto untrusted =
        Fetch({.method = "OPTIONS",
               .url = url("/v1/healthcheck"),
               .headers = {"Origin: https://evil.test", "Access-Control-Request-Method: DELETE"}});
    EXPECT_EQ(untrusted.status, 200);
    EXPECT_EQ(untrusted.Header("Allow"), "GET, OPTIONS");
    EXPECT_FALSE(untrusted.Has("Access-Control-Allow-Origin"));

    auto get =
        Fetch({.url = url("/v1/healthcheck"), .headers = {std::string("Origin: ") + kTrusted}});
    EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), kTrusted);
    auto second = Fetch({.url = url("/v1/healthcheck"), .headers = {"Origin: https://x.test"}});
    EXPECT_EQ(second.Header("Access-Control-Allow-Origin"), "https://x.test");
    // Origins are matched with case, so this spelling of a trusted host gets no CORS header.
    auto upper =
        Fetch({.url = url("/v1/healthcheck"), .headers = {"Origin: https://APP.zelkora.at"}});
    EXPECT_FALSE(upper.Has("Access-Control-Allow-Origin"));

    auto web = Get(url("/nothing-here"));
    // The web chain has no CORS step (its Vary is the compression's).
    EXPECT_EQ(web.Header("Vary").find("Origin"), std::string::npos) << web.Header("Vary");
}

TEST_F(ServerTest, MalformedRequestsGetTheServersOwnAnswer) {
    // The huge header's value is 2 << 20 = 2,097,152 bytes (2 MiB), which has to exceed the
    // server's header limit to draw the 431.
    struct Case {
        const char* name;
        std::string bytes;
        std::string status_line;
    } cases[] = {
        {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"bad escape", "GET /v1/%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400"},
        {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw bytes are needed because libcurl, behind Fetch, builds well-formed request lines and
        // couldn't send "HELLO". Each case gets its own connection.
        RawConnection conn(server_->Port());
        conn.Send(c.bytes);
        std::string answer = conn.ReadAll(5s);
        // rfind with position 0 yields 0 only when the answer begins with the expected text, so
        // the reason phrase after the code is left open.
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    }
    EXPECT_EQ(Get(url("/v1/healthcheck")).status, 200);  // still serving
}

TEST_F(ServerTest, DebugVarsDocument) {
    auto r = Get(url("/debug/vars"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // Keeps the substr calls below in range: with fewer than 3 bytes, size() - 3 would wrap round
    // and substr would throw.
    ASSERT_GE(r.body.size(), 4u);
    EXPECT_EQ(r.body.substr(0, 2), "{\n");
    EXPECT_EQ(r.body.substr(r.body.size() - 3), "\n}\n");
    auto doc = boost::json::parse(r.body).as_object();
    // Boost.JSON objects iterate in the order parsed, so the comparison covers the order of the
    // keys as well as their names. The bytes CE BC are the UTF-8 form of the Greek mu.
    std::vector<std::string> names;
    for (const auto& kv : doc) names.emplace_back(kv.key());
    EXPECT_EQ(names, (std::vector<std::string>{"database", "goroutines", "memstats", "timestamp",
                                               "total_processing_time_\xCE\xBCs",
                                               "total_requests_received", "total_responses_sent",
                                               "total_responses_sent_by_status", "version"}));
    EXPECT_GE(doc["goroutines"].as_int64(), 1);
    EXPECT_EQ(doc["database"].as_object().size(), 9u);
    EXPECT_GE(doc["database"].at("OpenConnections").as_int64(), 1);
    EXPECT_NEAR(static_cast<double>(doc["timestamp"].as_int64()),
                static_cast<double>(std::time(nullptr)), 5);
}

// A fresh process counts exactly what it served; the metrics request counts
// itself as received but not yet as answered.
TEST(Metrics, CountsRequestsOfBothChains) {
    // Declared before the server so that it is destroyed after it.
    ScratchDatabase db;
    Server server(db.Dsn(), {"-limiter-enabled=false"});
    // The start-up probe of the fixture made one health check already.
    ASSERT_EQ(Get(server.Url("/nothing-here")).status, 404);
    auto r = Get(server.Url("/debug/vars"));
    auto doc = boost::json::parse(r.body).as_object();
    // The start-up probe, the 404 and this request make 3 received; only the first two have been
    // answered by the time the document is written.
    EXPECT_EQ(doc["total_requests_received"].as_int64(), 3);
    EXPECT_EQ(doc["total_responses_sent"].as_int64(), 2);
    auto by_status = doc["total_responses_sent_by_status"].as_object();
    EXPECT_EQ(by_status["200"].as_int64(), 1);
    EXPECT_EQ(by_status["404"].as_int64(), 1);
}

}  // namespace
}  // namespace e2e
