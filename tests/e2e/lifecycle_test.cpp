// The molvan process from the outside: settings, version, fatal start-up
// errors and the graceful stop on signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/raw_connection.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The log's lines, less the loop watchdog's reports: a loaded machine can
// hold any handler's loop long enough for one, at any point of the run.
std::vector<boost::json::object> logLines(const std::string& out) {
    std::vector<boost::json::object> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.find(" held event loop ") != std::string::npos) continue;
        // The parser throws on text that is not JSON, blank lines included, so a stray plain line
        // on stdout fails the calling test instead of being passed over.
        lines.push_back(boost::json::parse(line).as_object());
    }
    return lines;
}

// Strings come back bare and other values as JSON text, since serialize would put quotes around
// FATAL and break the comparisons. A key missing from a line read with [] is inserted as null and
// arrives here as "null", so the comparison fails without a throw.
std::string text(const boost::json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

std::string molvan() { return BinaryPath("molvan"); }

TEST(Lifecycle, VersionPrintsTwoLinesAndTouchesNothing) {
    Process p(molvan(), {"-version"}, {"MOLVAN_DB_DSN"});
    // Wait gives an empty optional when its time runs out, and that equals no number, so a hang
    // fails here just as a wrong status does.
    ASSERT_EQ(p.Wait(10s), 0);
    // The test build sets no version label, so each line ends right after its tab.
    EXPECT_EQ(p.Stdout(), "Version:\t\nBuild time:\t\n");
    EXPECT_EQ(p.Stderr(), "");
}

TEST(Lifecycle, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_stderr;
    } cases[] = {
        {{"-h"}, 0, "-db-max-idle-time string"},
        {{"--help"}, 0, "Trusted CORS origins (space separated)"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-port", "x"}, 2, "invalid value \"x\" for flag -port"},
        {{"-limiter-enabled=maybe"}, 2, "invalid boolean value \"maybe\" for -limiter-enabled"},
        {{"-db-replica-max-lag", "0s"}, 2, "-db-replica-max-lag: must be positive"},
    };
    // Help exits with 0 and a bad flag with 2, but each case must print the usage on stderr and
    // leave stdout empty. "0s" is a well-formed duration refused for its value, and it ends like a
    // parse error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Process p(molvan(), c.args);
        ASSERT_EQ(p.Wait(10s), c.status);
        EXPECT_NE(p.Stderr().find(c.in_stderr), std::string::npos) << p.Stderr();
        EXPECT_NE(p.Stderr().find("Usage of"), std::string::npos);
        EXPECT_EQ(p.Stdout(), "");
    }
}

TEST(Lifecycle, FatalStartUpErrorsExitWithOneLine) {
    std::string closed_port = "host=127.0.0.1 port=" + std::to_string(FreePort()) +
                              " user=postgres dbname=postgres connect_timeout=30";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"idle time without unit", {"-db-dsn", closed_port, "-db-max-idle-time", "15"}},
        {"unreachable database", {"-db-dsn", closed_port}},
        {"malformed DSN", {"-db-dsn", "host=127.0.0.1 port"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        Process p(molvan(), c.args);
        ASSERT_EQ(p.Wait(15s), 1);
        // The DSN allows 30 s for connecting, yet the exit must come within 7 s. The wait above is
        // longer than that, so an exit after 9 s still has its status checked and then fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
        auto lines = logLines(p.Stdout());
        ASSERT_EQ(lines.size(), 1u) << p.Stdout();
        EXPECT_EQ(text(lines[0]["level"]), "FATAL");
        EXPECT_FALSE(lines[0].contains("properties"));
    }
}

TEST(Lifecycle, UnitlessIdleTimeNamesTheDuration) {
    // With a reachable database the unitless 15 is the one fault left, so the message must be
    // about it. The table above checks the level and the line count for the same value, not the
    // text.
    ScratchDatabase db;
    Process p(molvan(), {"-db-dsn", db.Dsn(), "-db-max-idle-time", "15"});
    ASSERT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Stdout().find("missing unit in duration"), std::string::npos) << p.Stdout();
}

TEST(Lifecycle, TerminateStopsCleanly) {
    ScratchDatabase db;
    Server server(db.Dsn() + " password=s3cret", {}, {"PGPASSWORD"});
    server.Proc().Signal(SIGTERM);
    ASSERT_EQ(server.Proc().Wait(10s), 0) << server.Proc().Stdout();

    auto lines = logLines(server.Proc().Stdout());
    // The first line and the last two are checked by position, so other lines may come between
    // them. With a single line, size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(text(lines[0]["message"]), "starting server");
    EXPECT_EQ(text(lines[0]["properties"].at("addr")), ":" + std::to_string(server.Port()));
    EXPECT_EQ(text(lines[0]["properties"].at("env")), "development");
    EXPECT_EQ(text(lines[lines.size() - 2]["message"]), "shutting down server");
    EXPECT_EQ(text(lines[lines.size() - 2]["properties"].at("signal")), "terminated");
    EXPECT_EQ(text(lines.back()["message"]), "stopped server");

    std::string err = server.Proc().Stderr();
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_NE(err.find("Hello, Sailor!"), std::string::npos) << err;
}

// With -shutdown-drain the health check fails at once after SIGTERM while
// every other request is still answered; the stop comes after the drain.
TEST(Lifecycle, DrainFailsOnlyTheHealthCheckUntilTheStop) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-shutdown-drain", "2s", "-limiter-enabled=false"});
    ASSERT_EQ(Get(server.Url("/v1/healthcheck")).status, 200);
    // Taken before the signal, so the time measured at the end covers the whole drain. A later
    // start could come out under 2 s in a correct run.
    const auto signalled = std::chrono::steady_clock::now();
    server.Proc().Signal(SIGTERM);
    // The log line shows that the drain has begun. Without this wait the health check could
    // overtake the signal and still get 200.
    ASSERT_TRUE(server.Proc().WaitForStdout("draining server", 5s)) << server.Proc().Stdout();

    HttpResponse health = Get(server.Url("/v1/healthcheck"));
    EXPECT_EQ(health.status, 503);
    auto body = boost::json::parse(health.body);
    EXPECT_EQ(text(body.at("health_check").at("status")), "draining") << health.body;
    EXPECT_EQ(text(body.at("health_check").at("system_info").at("environment")), "development");
    // These requests have to fit into the 2 s drain. Their statuses differ by path, so the test
    // asks just for an answer that is not 503.
    for (const char* path : {"/v1/issues", "/", "/parlament"}) {
        HttpResponse r = Get(server.Url(path));
        EXPECT_TRUE(r.error.empty()) << path << ": " << r.error;
        EXPECT_NE(r.status, 503) << path;
    }

    ASSERT_EQ(server.Proc().Wait(15s), 0) << server.Proc().Stdout();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2s);
    auto lines = logLines(server.Proc().Stdout());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(text(lines[lines.size() - 3]["message"]), "draining server");
    EXPECT_EQ(text(lines[lines.size() - 2]["message"]), "shutting down server");
    EXPECT_EQ(text(lines.back()["message"]), "stopped server");
}

// A request whose body never completes keeps the graceful stop waiting past
// its deadline; a second signal does not cut the wait short.
TEST(Lifecycle, RequestPastShutdownDeadlineIsFatal) {
    ScratchDatabase db;
    Server server(db.Dsn());
    RawConnection stalled(server.Port());
    // The header promises 64 bytes and one is sent, so the server goes on waiting for 63. The
    // connection stays open until the test ends.
    stalled.Send("POST /v1/healthcheck HTTP/1.1\r\nHost: t\r\nContent-Length: 64\r\n\r\n{");
    // Gives the server time to take up the request. A signal that came first would find nothing in
    // flight to wait for.
    std::this_thread::sleep_for(300ms);
    server.Proc().Signal(SIGINT);
    std::this_thread::sleep_for(1s);
    server.Proc().Signal(SIGINT);
    // The process must still be running about 3 s after the first signal: 1 s before the second
    // one and 2 s here. The next Wait then allows 10 s more for the exit with status 1.
    EXPECT_FALSE(server.Proc().Wait(2s).has_value()) << "a second signal ended the stop early";
    EXPECT_EQ(server.Proc().Wait(10s), 1);
    auto lines = logLines(server.Proc().Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text(lines.back()["level"]), "FATAL");
    EXPECT_EQ(text(lines.back()["message"]), "context deadline exceeded");
}

}  // namespace
}  // namespace e2e
