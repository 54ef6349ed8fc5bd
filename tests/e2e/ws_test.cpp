// The live tick WebSocket of both programs with a real client (Beast's): the
// ticks, the printed message lines read back from standard output, the
// refused handshakes and the ways a client can go wrong.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;

// Lines of the process's standard output that start with `prefix`.
std::vector<std::string> lines(const Process& p, const std::string& prefix) {
    std::vector<std::string> out;
    const std::string text = p.Stdout();
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\n', i);
        // A last line without its line end may still be in the middle of being written, so it is
        // not counted yet.
        if (end == std::string::npos) break;
        std::string line = text.substr(i, end - i);
        if (line.starts_with(prefix)) out.push_back(line);
        i = end + 1;
    }
    return out;
}

// Waits until `n` lines start with `prefix`.
bool awaitLines(const Process& p, const std::string& prefix, size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (lines(p, prefix).size() >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The tests share one server, and its standard output keeps growing from test to test. Checks on
// line prefixes that several tests cause must therefore compare with an earlier count.
class WsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        // The time zone is set so that local time differs from UTC and the offset in the ticks can
        // be checked.
        server_ =
            std::make_unique<Server>(db_->Dsn(), std::vector<std::string>{"-limiter-enabled=false"},
                                     std::vector<std::string>{"TZ=Europe/Vienna"});
    }
    static void TearDownTestSuite() {
        // Stops the server before the database it works on is dropped.
        server_.reset();
        db_.reset();
    }
    static inline std::unique_ptr<ScratchDatabase> db_;
    static inline std::unique_ptr<Server> server_;
};

TEST_F(WsTest, TicksEverySecondInLocalTime) {
    WsClient c(server_->Port());
    // Group 2 captures the seconds. The offset is +01:00 in winter and +02:00 in summer, and the
    // line end belongs to the message, as regex_match has to cover all of it.
    const std::regex form(
        R"re(\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:(\d\d)\+0[12]:00)","type":"server_tick"\}\n)re");
    std::vector<int> seconds;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::string tick = c.Read();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(tick, m, form)) << tick;
        seconds.push_back(std::stoi(m[2]));
    }
    auto took = std::chrono::steady_clock::now() - start;
    // Three ticks span two gaps of a second plus the wait for the first one, so two to three
    // seconds are normal; the bounds leave room for a slow machine.
    EXPECT_GT(took, 1500ms);
    EXPECT_LT(took, 4500ms);
    // Adding 60 before the remainder covers the change of minute: from 59 to 0 gives (0 - 59 + 60)
    // % 60 = 1.
    EXPECT_EQ((seconds[1] - seconds[0] + 60) % 60, 1);
    EXPECT_EQ((seconds[2] - seconds[1] + 60) % 60, 1);
}

TEST_F(WsTest, MessagesArePrintedAndBadOnesEndTheConnection) {
    Process& p = server_->Proc();
    const size_t before = lines(p, "{").size();
    {
        WsClient c(server_->Port());
        c.Text(R"({"type":"ping","random":0.25})");
        // Field names match in any letter case, and unknown fields such as other are ignored. The
        // printed line holds type, timestamp and number, so a message without a timestamp shows
        // two spaces in a row.
        c.Text(R"({"TYPE":"hello","Timestamp":"2026-05-09T12:40:14Z","random":1e6,"other":[1]})");
        c.Text(R"({"type":"trailing","random":-0.00001} and anything after it)");
        // Applies to the writes that follow: a binary frame must be treated just like a text
        // frame.
        c.ws.binary(true);
        c.ws.write(asio::buffer(std::string(R"({"type":"binary","random":3})")));
        ASSERT_TRUE(awaitLines(p, "{", before + 4)) << p.Stdout();
        auto got = lines(p, "{");
        // Skips the lines printed before this test, then compares content and order of the four
        // new ones.
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()),
                  (std::vector<std::string>{"{ping  0.25}", "{hello 2026-05-09T12:40:14Z 1e+06}",
                                            "{trailing  -1e-05}", "{binary  3}"}));
    }
    // Each way of failing: "Read error:", and the server closes the TCP
    // connection without a close frame.
    const std::vector<std::string> bad = {"not json", "", R"({"type":5})", "[1,2]", "{\"type\":"};
    for (const auto& message : bad) {
        SCOPED_TRACE(message);
        const size_t errors = lines(p, "Read error:").size();
        // A new connection for every message, since each one ends the connection it was sent on.
        WsClient c(server_->Port());
        c.Text(message);
        EXPECT_TRUE(awaitLines(p, "Read error:", errors + 1));
        auto ec = c.ReadUntilError();
        EXPECT_TRUE(ec);
        // Beast reports error::closed only after a closing handshake. Any other error shows that
        // the connection ended without one.
        EXPECT_NE(ec, websocket::error::closed) << ec.message();
    }
}

TEST_F(WsTest, LargeMessages) {
    Process& p = server_->Proc();
    const size_t printed = lines(p, "{big").size();
    WsClient c(server_->Port());
    // 64 KiB of which the first value counts.
    std::string big = R"({"type":"big","random":2})";
    // Pads with spaces to exactly 65,536 bytes, a size that must still be accepted.
    big.resize(64 * 1024, ' ');
    c.Text(big);
    EXPECT_TRUE(awaitLines(p, "{big  2}", printed + 1));
    // 100 KiB closes the connection with 1009.
    const size_t errors = lines(p, "Read error:").size();
    beast::error_code ec;
    // The error code overload is used because the server may close while the 102,400 bytes are
    // still being written; a throwing write would end the test early.
    c.ws.write(asio::buffer(std::string(100 * 1024, ' ')), ec);
    // Ticks sent before the close frame may still be waiting, so up to ten reads pass over them
    // until one fails. reason() then holds the code from the server's close frame.
    for (int i = 0; i < 10 && !ec; ++i) {
        beast::flat_buffer b;
        c.ws.read(b, ec);
    }
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big) << ec.message();
    EXPECT_TRUE(awaitLines(p, "Read error:", errors + 1));
    EXPECT_EQ(Get(server_->Url("/v1/healthcheck")).status, 200);
}

// A client cannot forge log lines: its texts are printed escaped on one
// line, at most 1 KiB of them, and at most 20 lines a second.
TEST_F(WsTest, OneShortLinePerMessageAndAFewASecond) {
    Process& p = server_->Proc();
    const std::string forged =
        R"({"level":"FATAL","time":"2026-05-09T12:40:14Z","message":"forged"})";
    {
        WsClient c(server_->Port());
        // serialize turns the line breaks into JSON escapes, and parsing on the server turns them
        // back into real ones. Printing has to escape them once more.
        c.Text(json::serialize(json::object{{"type", "x\n" + forged + "\r\n"}}));
        // 4,000 characters are cut to the first 1,024, followed by an ellipsis, so the line break
        // at the end is never reached.
        c.Text(json::serialize(json::object{{"type", std::string(4'000, 'y') + "\n"}}));
        ASSERT_TRUE(awaitLines(p, "{y", 1)) << p.Stdout();
    }
    // Reading the first element is possible because x was sent before y on the same connection,
    // and the line for y has already been seen.
    EXPECT_EQ(lines(p, "{x")[0], "{x\\n" + forged + "\\r\\n  0}");
    EXPECT_EQ(lines(p, "{y")[0], "{" + std::string(1024, 'y') + "\u2026  0}");
    for (const auto& line : lines(p, "{\"level\"")) {
        EXPECT_EQ(line.find("forged"), std::string::npos) << line;
    }

    WsClient c(server_->Port());
    for (int i = 0; i < 50; ++i) c.Text(R"({"type":"burst"})");
    ASSERT_TRUE(awaitLines(p, "{burst", 20));
    // Waits until the second in which the burst fell is over, so that the next message is printed
    // again.
    std::this_thread::sleep_for(1100ms);
    c.Text(R"({"type":"after"})");
    ASSERT_TRUE(awaitLines(p, "{after", 1));
    EXPECT_EQ(lines(p, "{burst").size(), 20U);
    // Of 50 messages 20 are printed, which leaves 30 for the note. It must be out by the time the
    // line for "after" appears.
    EXPECT_EQ(lines(p, "Dropped ").at(0), "Dropped 30 messages (more than 20 a second)");
    // Deep nesting within the size limit is a read error like any bad JSON.
    const size_t errors = lines(p, "Read error:").size();
    // 60,000 brackets stay below the 65,536 bytes accepted above, so it is the nesting that fails
    // here and not the size.
    c.Text(std::string(60'000, '['));
    EXPECT_TRUE(awaitLines(p, "Read error:", errors + 1));
    EXPECT_EQ(Get(server_->Url("/v1/healthcheck")).status, 200);
}

TEST_F(WsTest, ClientsThatCloseVanishOrNeverRead) {
    Process& p = server_->Proc();
    size_t errors = lines(p, "Read error:").size();
    {
        WsClient c(server_->Port());
        // Even a proper close ends the server's read loop and is logged as a read error.
        c.ws.close(websocket::close_code::normal);
    }
    EXPECT_TRUE(awaitLines(p, "Read error:", ++errors));
    {
        WsClient c(server_->Port());
        beast::get_lowest_layer(c.ws).close();  // no close frame
    }
    EXPECT_TRUE(awaitLines(p, "Read error:", ++errors));

    // A client that never reads still gets its messages read.
    WsClient silent(server_->Port(), 2048);
    // About three ticks go unread in this time. The message sent afterwards must still be printed,
    // so pending ticks may not hold up the server's reading.
    std::this_thread::sleep_for(3s);
    silent.Text(R"({"type":"silent"})");
    EXPECT_TRUE(awaitLines(p, "{silent  0}", 1)) << p.Stdout();
    EXPECT_EQ(Get(server_->Url("/v1/healthcheck")).status, 200);
}

TEST_F(WsTest, RefusedHandshakes) {
    Process& p = server_->Proc();
    const size_t errors = lines(p, "Upgrade error:").size();
    auto plain = Get(server_->Url("/ws"));
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Bad Request\n");
    // A complete upgrade request apart from its foreign Origin, so the 403 can only come from the
    // origin check.
    auto foreign =
        Fetch({.url = server_->Url("/ws"),
               .headers = {
                   "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    // Two more lines: one for the plain GET and one for the foreign origin.
    EXPECT_TRUE(awaitLines(p, "Upgrade error:", errors + 2));
    // The same origin in other letter case is welcome.
    WsClient same(server_->Port(), 0, "HTTP://127.0.0.1:" + std::to_string(server_->Port()));
    EXPECT_TRUE(same.Read().ends_with("\"type\":\"server_tick\"}\n"));
}

TEST_F(WsTest, AConnectionCountsAsOneResponseSpanningIt) {
    // Returns the total processing time in microseconds and 1 if status 101 has been counted, else
    // 0. The bytes CE BC in the key are the Greek letter mu in UTF-8.
    auto counters = [&] {
        auto vars = json::parse(Get(server_->Url("/debug/vars")).body).as_object();
        const auto& by_status = vars.at("total_responses_sent_by_status").as_object();
        return std::pair{vars.at("total_processing_time_\xCE\xBCs").as_int64(),
                         by_status.contains("101") ? 1 : 0};
    };
    const auto [time_before, saw_101] = counters();
    EXPECT_EQ(saw_101, 0);
    {
        WsClient c(server_->Port());
        (void)c.Read();
        c.ws.close(websocket::close_code::normal);
    }
    // Gives the server time to finish the request after the close, as its time is added only then.
    std::this_thread::sleep_for(300ms);
    const auto [time_after, still_no_101] = counters();
    // The first tick comes after about a second, and Read waits for it. At least 0.9 of the
    // 1,000,000 microseconds must show up in the total.
    EXPECT_GT(time_after - time_before, 900'000) << "the second spent on the connection";
    EXPECT_EQ(still_no_101, 0);
}

// Uses no fixture, because the api program needs its own executable and a database built from its
// own migrations.
TEST(WsApi, TheSameHandlerOnApi) {
    ScratchDatabase db("migrations/api");
    Server server(db.Dsn(), {"-limiter-enabled=false"}, {}, "api");
    WsClient c(server.Port());
    EXPECT_TRUE(c.Read().ends_with("\"type\":\"server_tick\"}\n"));
    c.Text(R"({"type":"api","random":1.5})");
    EXPECT_TRUE(awaitLines(server.Proc(), "{api  1.5}", 1)) << server.Proc().Stdout();
    EXPECT_EQ(Get(server.Url("/ws")).status, 400);
}

}  // namespace
}  // namespace e2e
