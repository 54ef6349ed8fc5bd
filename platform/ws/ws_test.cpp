/*
 * Runs WebSocket sessions between an HTTP server and Beast clients over loopback TCP, after a
 * table of handshake rules checked on bare request objects. The server's handler tries to upgrade
 * each request it gets, and its callbacks, which run on other threads than the test, leave what
 * they saw as text events. A test plays the client, waits for an event by its prefix and then
 * compares or counts. Whatever a tick function refers to is declared before the server, so that it
 * outlives the sessions that use it.
 */
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
#include "platform/ws/ws.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/http/server.hpp"

namespace platform::ws {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// What the server's callbacks saw, in order, as "kind:text" lines.
class Events {
  public:
    void Add(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // The first event starting with `prefix` within `timeout`, or "".
    std::string WaitFor(std::string_view prefix, std::chrono::milliseconds timeout = 5s) {
        // Nothing is consumed: the predicate scans from the oldest event at each wake-up, and once
        // before sleeping, so an event that came before the call is found too, and a second call
        // with the same prefix returns the same event. After a timeout `found` is still empty.
        std::unique_lock lk(mu_);
        std::string found;
        cv_.wait_for(lk, timeout, [&] {
            for (const auto& e : events_) {
                if (e.starts_with(prefix)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t Count(std::string_view prefix) {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += e.starts_with(prefix) ? 1 : 0;
        return n;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

// An HTTP server whose every request is upgraded with the given settings.
class WsServer {
  public:
    // The handler keeps copies of `period`, `tick` and `options`, since it outlives the
    // constructor's arguments, but holds `this` as a pointer, so the object must stay where it was
    // built.
    WsServer(std::chrono::milliseconds period, std::function<std::string()> tick,
             Options options = {}) {
        http::ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.io_threads = 2;
        cfg.handler = [this, period, tick, options](http::ResponseWriter& w, http::Request& r) {
            Callbacks cb{
                .on_message = [this](std::string_view data, bool binary) -> Status {
                    if (data == "refuse") return Error("refused");
                    events.Add(std::string(binary ? "binary:" : "text:") + std::string(data));
                    return {};
                },
                .on_read_end = [this](const Error& e) { events.Add("read-end:" + e.Message()); },
                .tick_period = period,
                .tick_message = [tick](auto) { return tick(); },
                .on_write_error =
                    [this](const Error& e) { events.Add("write-error:" + e.Message()); },
            };
            if (auto st = Upgrade(w, r, std::move(cb), options); !st) {
                events.Add("upgrade-error:" + st.error().Message());
            }
        };
        server_ = std::make_unique<http::Server>(std::move(cfg));
        // Listening is done on the constructing thread before Serve() starts on its own, so a test
        // can read Port() and connect as soon as the constructor returns.
        EXPECT_TRUE(server_->Listen().ok());
        thread_ = std::thread([this] { (void)server_->Serve(); });
    }
    ~WsServer() {
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
        thread_.join();
    }
    [[nodiscard]] uint16_t Port() const { return server_->Port(); }

    // Declared before server_ and so destroyed after it: callbacks that run during the shutdown
    // still have somewhere to write.
    Events events;

  private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

struct Client {
    explicit Client(uint16_t port, int rcvbuf = 0) : ws(io) {
        auto& sock = ws.next_layer();
        sock.open(tcp::v4());
        // The receive buffer has to be set between open() and connect(), because TCP settles its
        // window scaling while connecting. A small one makes a client that doesn't read stall the
        // server's writes early.
        if (rcvbuf > 0) {
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    std::string Read() {
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
    asio::io_context io;
    websocket::stream<tcp::socket> ws;
};

http::Request handshake() {
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/ws";
    r.host = "example.org:4000";
    r.header.Add("Host", r.host);
    r.header.Add("Connection", "keep-alive, Upgrade");
    r.header.Add("Upgrade", "websocket");
    r.header.Add("Sec-WebSocket-Version", "13");
    r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return r;
}

TEST(Handshake, Rules) {
    struct Case {
        std::string name;
        std::function<void(http::Request&)> change;
        int status;  // 0: accepted
    };
    // Each case changes a fresh valid request. The accepted origin differs from the Host value
    // example.org:4000 only by its scheme and letter case, while port 4001 is refused, so host and
    // port both count but case doesn't.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, 0},
        {"plain GET", [](auto& r) { r.header.Clear(); }, 400},
        {"no upgrade token", [](auto& r) { r.header.Set("Connection", "keep-alive"); }, 400},
        {"other protocol", [](auto& r) { r.header.Set("Upgrade", "h2c"); }, 400},
        {"not GET", [](auto& r) { r.method = "POST"; }, 405},
        {"version 8", [](auto& r) { r.header.Set("Sec-WebSocket-Version", "8"); }, 400},
        {"short key", [](auto& r) { r.header.Set("Sec-WebSocket-Key", "c2hvcnQ="); }, 400},
        {"no key", [](auto& r) { r.header.Del("Sec-WebSocket-Key"); }, 400},
        {"same origin", [](auto& r) { r.header.Set("Origin", "https://Example.ORG:4000"); }, 0},
        {"other port", [](auto& r) { r.header.Set("Origin", "http://example.org:4001"); }, 403},
        {"other host", [](auto& r) { r.header.Set("Origin", "http://evil.example"); }, 403},
        {"null origin", [](auto& r) { r.header.Set("Origin", "null"); }, 403},
        {"empty origin", [](auto& r) { r.header.Set("Origin", ""); }, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = handshake();
        c.change(r);
        auto refusal = CheckHandshake(r);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
        if (refusal) {
            EXPECT_TRUE(refusal->message.starts_with("websocket: ")) << refusal->message;
        }
    }
}

TEST(Upgrade, TicksMessagesAndTheEnd) {
    std::atomic<int> n{0};
    WsServer srv(50ms, [&] { return "tick " + std::to_string(++n); });
    Client c(srv.Port());
    EXPECT_EQ(c.Read(), "tick 1");
    EXPECT_EQ(c.Read(), "tick 2");

    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("hello")));
    c.ws.binary(true);
    c.ws.write(asio::buffer(std::string("{\"a\":1}")));
    EXPECT_EQ(srv.events.WaitFor("text:"), "text:hello");
    EXPECT_EQ(srv.events.WaitFor("binary:"), "binary:{\"a\":1}");

    // close() runs the closing handshake and drops ticks that are still arriving, so the server
    // sees an orderly end, which must not be reported as a write error.
    c.ws.close(websocket::close_code::normal);
    EXPECT_NE(srv.events.WaitFor("read-end:"), "");
    EXPECT_EQ(srv.events.Count("write-error:"), 0U);
}

TEST(Upgrade, RefusedMessageClosesWithoutACloseFrame) {
    WsServer srv(1h, [] { return ""; });
    Client c(srv.Port());
    c.ws.write(asio::buffer(std::string("refuse")));
    EXPECT_EQ(srv.events.WaitFor("read-end:"), "read-end:refused");
    beast::flat_buffer b;
    beast::error_code ec;
    c.ws.read(b, ec);
    // The server closed the TCP connection: no close frame reached the client.
    EXPECT_NE(ec, websocket::error::closed) << ec.message();
    EXPECT_TRUE(ec);
}

TEST(Upgrade, PlainRequestIsRefusedThroughTheWriter) {
    WsServer srv(1h, [] { return ""; });
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), srv.Port()});
    // An HTTP/1.1 request (11) without the upgrade headers. The refusal has to show on both sides:
    // a full 400 answer for the client and an error returned to the handler.
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/ws", 11};
    req.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(sock, req);
    beast::flat_buffer b;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(sock, b, res);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(res.body(), "Bad Request\n");
    EXPECT_NE(srv.events.WaitFor("upgrade-error:"), "");
}

TEST(Upgrade, TooBigMessageEndsReading) {
    WsServer srv(
        1h, [] { return ""; }, Options{.read_limit = 1024});
    Client c(srv.Port());
    // 1000 bytes stay under the limit of 1024 and arrive as "text:" plus the payload, 5 + 1000 =
    // 1005 characters; the 2000 bytes sent next exceed it.
    c.ws.write(asio::buffer(std::string(1000, 'a')));
    EXPECT_EQ(srv.events.WaitFor("text:").size(), 1005U);
    beast::error_code ec;
    c.ws.write(asio::buffer(std::string(2000, 'b')), ec);
    EXPECT_NE(srv.events.WaitFor("read-end:"), "");
    beast::flat_buffer b;
    c.ws.read(b, ec);  // the close frame (answering it fails: the server has gone)
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big) << ec.message();
}

// A peer that never reads: the write that cannot finish fails by its time
// limit and closes the connection, pending write and all.
TEST(Upgrade, StuckWriteClosesTheConnection) {
    // 256 KiB every 10 ms towards a client that asks for a 4096-byte receive buffer soon fill the
    // socket buffers, so a write is left pending until its 300 ms run out.
    const std::string big(256 * 1024, 'x');
    WsServer srv(
        10ms, [&] { return big; }, Options{.write_timeout = 300ms});
    Client c(srv.Port(), 4096);
    EXPECT_EQ(srv.events.WaitFor("write-error:", 10s), "write-error:write: i/o timeout");
    EXPECT_EQ(srv.events.WaitFor("read-end:"), "read-end:write failed: write: i/o timeout");
    EXPECT_EQ(srv.events.Count("write-error:"), 1U);
    // Reading what was sent ends at the closed connection.
    beast::error_code ec;
    // Messages sent before the close may still be read whole; the bound of 1000 keeps the loop
    // finite if the connection were left open.
    for (int i = 0; i < 1000 && !ec; ++i) {
        beast::flat_buffer b;
        c.ws.read(b, ec);
    }
    EXPECT_TRUE(ec);
}

// Pings every period: a peer that reads answers them (its WebSocket layer
// does) and stays; one that reads nothing closes after two unanswered.
TEST(Upgrade, PingsFindPeersThatAreGone) {
    WsServer srv(
        1h, [] { return ""; }, Options{.ping_period = 100ms});
    Client live(srv.Port());
    int pings = 0;
    live.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        pings += kind == websocket::frame_type::ping ? 1 : 0;
    });
    // It answers the pings while it waits for a message.
    beast::flat_buffer b;
    // Beast handles control frames only while a read is in progress, so this one read stays
    // pending for the whole run: with hourly ticks no message completes it.
    live.ws.async_read(b, [](beast::error_code, size_t) {});
    std::thread reader([&] { live.io.run_for(800ms); });
    Client gone(srv.Port());
    EXPECT_EQ(srv.events.WaitFor("read-end:", 2s), "read-end:ping: 2 unanswered");
    reader.join();
    // 800 ms at one ping per 100 ms give about 8; asking for 5 leaves room for a slow machine.
    // `pings` is a plain int, so it is read only after join().
    EXPECT_GE(pings, 5);
    // Counted right after the join, because from then on `live` answers no pings either and its
    // session would end in its turn.
    EXPECT_EQ(srv.events.Count("read-end:"), 1U);
}

// Many clients closing while their writer writes: nothing may outlive its
// session (run under ThreadSanitizer and AddressSanitizer).
TEST(Upgrade, ClosingDuringWrites) {
    const std::string big(64 * 1024, 'y');
    WsServer srv(1ms, [&] { return big; });
    for (int i = 0; i < 20; ++i) {
        Client c(srv.Port(), 4096);
        std::this_thread::sleep_for(5ms);
        // Closes the TCP socket under the WebSocket layer, with no closing handshake, at a moment
        // when 64 KiB writes are likely to be pending.
        beast::get_lowest_layer(c.ws).close();
    }
    for (int i = 0; i < 20; ++i) {
        Client c(srv.Port());
        c.ws.write(asio::buffer(std::string("refuse")));
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    // 20 clients that closed and 20 that were refused make 40 ends. A lower count after 10 s means
    // a lost end, a higher one a session that ended twice.
    while (srv.events.Count("read-end:") < 40 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(srv.events.Count("read-end:"), 40U);
}

}  // namespace
}  // namespace platform::ws
