// The middleware of both chains on recorded responses: fault catching, the
// metrics recorder and CORS, where the real server offers no route to reach
// every case.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cmd/molvan/api/api.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/recorder.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using platform::http::NewRequest;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;

using CaptureSink = testsupport::LogCapture;

// The member order matters: the logger is built on sink_, and app_ points to the logger. Members
// are destroyed in reverse, so each one outlives its user.
class ChainTest : public ::testing::Test {
  protected:
    ChainTest() : logger_(sink_, jsonlog::LevelInfo) {
        app_.Logger = &logger_;
        app_.Config.CORS.TrustedOrigins = {"https://a.test"};
    }
    CaptureSink sink_;
    jsonlog::Logger logger_;
    app::Application app_;
};

TEST_F(ChainTest, ApiFaultAnswersJson500AndClosesTheConnection) {
    api::Api a{app_};
    // A std::exception, so its text can be logged. The checks below expect "boom" in the log only,
    // while the client gets a general message.
    auto h = a.RecoverPanic([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    ResponseRecorder w;
    Request r = NewRequest("GET", "/v1/issues?x=1");
    h(w, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.SentHeaders().Get("Connection"), "close");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(
        w.Body(),
        "{\n\t\"error\": {\n\t\t\"message\": \"the server encountered a problem and could not "
        "process your request\"\n\t}\n}\n");
    std::string log = sink_.Text();
    EXPECT_NE(log.find("\"message\":\"boom\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"request_method\":\"GET\""), std::string::npos);
    EXPECT_NE(log.find("\"request_url\":\"/v1/issues?x=1\""), std::string::npos);
}

TEST_F(ChainTest, WebFaultAnswersPlainText) {
    web::Web wb{app_};
    // Throws an int on purpose: it is no std::exception, so only a catch-all handler can turn it
    // into a 500.
    auto h = wb.WebRecoverPanic([](ResponseWriter&, Request&) { throw 42; });
    ResponseRecorder w;
    Request r = NewRequest("POST", "/issues");
    h(w, r);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "Internal Server Error\n");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.SentHeaders().Get("Connection"), "close");
    EXPECT_NE(sink_.Text().find("\"level\":\"ERROR\""), std::string::npos);
}

TEST_F(ChainTest, FaultAfterTheHeaderKeepsTheStatusAndStillLogs) {
    web::Web wb{app_};
    auto h = wb.WebRecoverPanic([](ResponseWriter& w, Request&) {
        // Once the header is out the status can no longer become 500, so the recorder must still
        // show 202 and the log is the only trace of the fault.
        w.WriteHeader(202);
        throw std::runtime_error("late");
    });
    ResponseRecorder w;
    Request r = NewRequest("GET", "/");
    h(w, r);
    EXPECT_EQ(w.Code(), 202);
    EXPECT_NE(sink_.Text().find("late"), std::string::npos);
}

TEST(Background, FaultIsLoggedAndTheProcessLivesOn) {
    CaptureSink sink;
    jsonlog::Logger logger(sink, jsonlog::LevelInfo);
    app::Application app;
    app.Logger = &logger;
    app.background([] { throw std::runtime_error("mail relay refused"); });
    // Waits up to five seconds for the background work to finish; 0 means none is left. Without
    // the wait the log could be read before the fault is written.
    ASSERT_EQ(common::waitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
              0u);
    std::string log = sink.Text();
    EXPECT_NE(log.find("\"level\":\"ERROR\",\"time\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"message\":\"mail relay refused\""), std::string::npos) << log;
    // Background work has no request, so the entry must not carry the properties that request
    // faults log.
    EXPECT_EQ(log.find("properties"), std::string::npos);
}

// Reads one status counter out of the published JSON text; a missing document or status counts as
// 0, as before the first response.
int64_t byStatus(const std::string& code) {
    auto doc = platform::expvar::Get("total_responses_sent_by_status");
    if (!doc) return 0;
    std::string text = doc->String();
    auto pos = text.find("\"" + code + "\": ");
    if (pos == std::string::npos) return 0;
    // Skips the code plus four characters, two quotes, a colon and a space: for 404 the match is 7
    // long, and stoll reads the digits that follow.
    return std::stoll(text.substr(pos + code.size() + 4));
}

TEST_F(ChainTest, MetricsRecordsTheFinalStatus) {
    struct Case {
        const char* name;
        std::function<void(ResponseWriter&)> handler;
        std::string counted;
    } cases[] = {
        {"nothing written", [](ResponseWriter&) {}, "200"},
        {"explicit status", [](ResponseWriter& w) { w.WriteHeader(418); }, "418"},
        {"informational first",
         [](ResponseWriter& w) {
             // A 1xx status is only interim, so the 404 after it is the one to count.
             w.WriteHeader(103);
             w.WriteHeader(404);
         },
         "404"},
        {"body before status",
         [](ResponseWriter& w) {
             (void)w.Write("x");
             // Too late: writing a body first has already sent an implicit 200, and that is what
             // must be counted.
             w.WriteHeader(500);
         },
         "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = app_.Metrics([&](ResponseWriter& w, Request&) { c.handler(w); });
        // The counters belong to the process and other tests add to them too, so only the
        // difference is compared, never the absolute value.
        int64_t before = byStatus(c.counted);
        ResponseRecorder w;
        Request r = NewRequest("GET", "/");
        h(w, r);
        EXPECT_EQ(byStatus(c.counted), before + 1);
    }
}

TEST_F(ChainTest, MetricsKeepsTheWritersAbilities) {
    bool flushed = false;
    // The metrics wrapper stands between handler and recorder. Flush must reach the real writer
    // through it and report success, or streaming handlers would lose it.
    auto h = app_.Metrics([&](ResponseWriter& w, Request&) { flushed = w.Flush(); });
    ResponseRecorder w;
    Request r = NewRequest("GET", "/ws");
    h(w, r);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(w.Flushed());
}

// Only the first case is a full preflight: OPTIONS, a trusted origin and a requested method
// together. Take one away and the handler must be reached; the allow-origin header depends on the
// origin alone.
TEST_F(ChainTest, CorsPreflightFromATrustedOriginStopsTheChain) {
    bool reached = false;
    auto h = app_.EnableCORS([&](ResponseWriter&, Request&) { reached = true; });
    struct Case {
        const char* method;
        const char* origin;
        const char* request_method;
        bool reached;
        const char* allow_origin;
    } cases[] = {
        {"OPTIONS", "https://a.test", "DELETE", false, "https://a.test"},
        {"OPTIONS", "https://a.test", "", true, "https://a.test"},
        {"OPTIONS", "https://b.test", "DELETE", true, ""},
        {"GET", "https://a.test", "DELETE", true, "https://a.test"},
        {"GET", "", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.origin + " " + c.request_method);
        reached = false;
        ResponseRecorder w;
        w.Headers().Add("Vary", "Authorization");
        Request r = NewRequest(c.method, "/v1/issues");
        // An empty string in the table means that the header is not sent at all, rather than sent
        // empty.
        if (*c.origin) r.header.Set("Origin", c.origin);
        if (*c.request_method) r.header.Set("Access-Control-Request-Method", c.request_method);
        h(w, r);
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(w.SentHeaders().Get("Access-Control-Allow-Origin"), c.allow_origin);
        // One value set above plus two from the middleware make three. This holds for every case,
        // even without an Origin, since caches must know that the answer depends on it.
        EXPECT_EQ(w.SentHeaders().Values("Vary").size(), 3u);  // added, never replacing
    }
}

}  // namespace
