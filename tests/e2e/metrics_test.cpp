// The Prometheus page: where it is served, what its series are labelled by,
// and a real Prometheus scraping it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Metrics, ServedOnlyWhereTheSettingsSay) {
    ScratchDatabase db;
    const std::string side = "127.0.0.1:" + std::to_string(FreePort());
    struct Case {
        std::vector<std::string> settings;
        long main_metrics, main_vars;  // statuses on the main port
        bool side_listener;
    };
    // By default the main port serves /debug/vars but not /metrics, and -metrics adds the latter.
    // -metrics-addr moves both away: the main port answers 404 for each and the side address takes
    // over.
    for (const Case& c : std::vector<Case>{
             {{}, 404, 200, false},
             {{"-metrics"}, 200, 200, false},
             {{"-metrics-addr", side}, 404, 404, true},
         }) {
        // A copy, because the case is const and the limiter flag is added to each run. The label
        // below can then still tell from c.settings which setting is under test.
        std::vector<std::string> settings = c.settings;
        settings.push_back("-limiter-enabled=false");
        Server server(db.Dsn(), settings);
        const std::string what = c.settings.empty() ? "(none)" : c.settings[0];
        EXPECT_EQ(Get(server.Url("/metrics")).status, c.main_metrics) << what;
        EXPECT_EQ(Get(server.Url("/debug/vars")).status, c.main_vars) << what;
        if (!c.side_listener) continue;
        // Of the side listener's pages this asks for /debug/vars; its /metrics page is covered by
        // the Prometheus test below.
        HttpResponse vars = Get("http://" + side + "/debug/vars");
        EXPECT_EQ(vars.status, 200);
        EXPECT_NE(vars.body.find("\"total_requests_received\""), std::string::npos);
        EXPECT_EQ(Get("http://" + side + "/v1/healthcheck").status, 404);  // nothing else there
    }
}

TEST(Metrics, SeriesNameRoutePatternsNeverPaths) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-metrics", "-limiter-enabled=false"});
    ASSERT_EQ(Get(server.Url("/v1/healthcheck")).status, 200);  // the start-up wait asked once too
    ASSERT_EQ(Get(server.Url("/v1/issues/98765")).status, 401);
    // A path that matches no route is counted under the route "none".
    ASSERT_EQ(Get(server.Url("/no/such/page/4242")).status, 404);

    HttpResponse page = Get(server.Url("/metrics"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newline at the end of each sample pins the whole value: without it, a count of 1 would
    // also match 10. The health check stands at 2, one from the start-up wait and one from above,
    // and the +Inf bucket equals the count because it takes in each observation.
    for (const char* line : {
             "# TYPE molvan_http_requests_total counter\n",
             "molvan_http_requests_total{method=\"GET\",route=\"/v1/healthcheck\",code=\"2xx\"} "
             "2\n",
             "molvan_http_requests_total{method=\"GET\",route=\"/v1/issues/:id\",code=\"4xx\"} 1\n",
             "molvan_http_requests_total{method=\"GET\",route=\"none\",code=\"4xx\"} 1\n",
             "# TYPE molvan_http_request_duration_seconds histogram\n",
             "molvan_http_request_duration_seconds_bucket{route=\"/v1/healthcheck\",le=\"+Inf\"} "
             "2\n",
             "molvan_http_request_duration_seconds_count{route=\"/v1/healthcheck\"} 2\n",
             "# TYPE molvan_db_connections_open gauge\n",
             "# TYPE process_cpu_seconds_total counter\n",
             "# TYPE process_resident_memory_bytes gauge\n",
             "# TYPE process_open_fds gauge\n",
             "# TYPE process_threads gauge\n",
         }) {
        EXPECT_NE(page.body.find(line), std::string::npos) << line << page.body;
    }
    // The numbers from the requested paths must not turn up anywhere on the page. A path used as a
    // label would add a new series for each distinct URL.
    EXPECT_EQ(page.body.find("98765"), std::string::npos);
    EXPECT_EQ(page.body.find("4242"), std::string::npos);
}

// Debian's prometheus scrapes the server's own metrics listener; its query
// API then knows the request counter.
TEST(Metrics, PrometheusScrapesTheRequestCounter) {
    ASSERT_TRUE(fs::exists("/usr/bin/prometheus")) << "prometheus is not installed";
    ScratchDatabase db;
    const std::string target = "127.0.0.1:" + std::to_string(FreePort());
    Server server(db.Dsn(), {"-metrics-addr", target, "-limiter-enabled=false"});
    // Without credentials each request ends in 401, so the counter for this route should reach 3
    // under the code 4xx.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(server.Url("/v1/issues")).status, 401);

    // The process id keeps the directories of test runs going on at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("molvan-prom-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        // The stream lives in a block of its own so that the file is flushed and closed before
        // Prometheus reads it.
        std::ofstream cfg(dir / "prometheus.yml");
        cfg << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: molvan\n"
               "    static_configs:\n      - targets: ['"
            << target << "']\n";
    }
    const std::string web = "127.0.0.1:" + std::to_string(FreePort());
    Process prometheus("/usr/bin/prometheus", {"--config.file=" + (dir / "prometheus.yml").string(),
                                               "--storage.tsdb.path=" + (dir / "data").string(),
                                               "--web.listen-address=" + web});

    // Decoded, the query is molvan_http_requests_total{route="/v1/issues"}.
    const std::string query =
        "http://" + web +
        "/api/v1/query?query=molvan_http_requests_total%7Broute%3D%22%2Fv1%2Fissues%22%7D";
    double seen = 0;
    // Until Prometheus listens, the request fails, and until its first scrape the result is empty.
    // Both cases continue, which still runs the 500 ms sleep in the loop header. After 60 s the
    // loop gives up and seen keeps its last value, 0 if no sample came.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         seen < 3 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
        HttpResponse r = Get(query);
        if (r.status != 200) continue;
        auto result = boost::json::parse(r.body).at("data").at("result").as_array();
        if (result.empty()) continue;
        // A sample is a pair of timestamp and value, with the value sent as a string, such as "3".
        seen = std::stod(std::string(result[0].at("value").at(1).as_string()));
        EXPECT_EQ(result[0].at("metric").at("code"), "4xx");
        EXPECT_EQ(result[0].at("metric").at("method"), "GET");
    }
    EXPECT_EQ(seen, 3) << prometheus.Stderr();
    // Prometheus keeps its data inside dir, so it is stopped before the directory is removed.
    prometheus.Signal(SIGTERM);
    (void)prometheus.Wait(10s);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace e2e
