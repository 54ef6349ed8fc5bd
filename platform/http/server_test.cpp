#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/blocking.hpp"
#include "platform/base/fdwait.hpp"
#include "platform/base/yielding_mutex.hpp"
#include "platform/http/hijack.hpp"
#include "platform/http/server_stack.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/timing.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client speaking raw bytes, so that tests see exactly
// what the server sends.
class Client {
  public:
    explicit Client(uint16_t port) : fd_(testsupport::ConnectLoopback(port)), connected_(fd_ >= 0) {
        timeval tv{5, 0};  // a broken server fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool Connected() const { return connected_; }
    // The client's own port, which the server sees as the remote one; tests compare it with
    // remote_addr and with the logged address.
    [[nodiscard]] uint16_t LocalPort() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    void Send(std::string_view bytes) const {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to
            // a closed connection into an error instead of a SIGPIPE that would end the test
            // process. The error is dropped here; the reads that follow show what happened.
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Everything until the server closes (or 5 s of silence).
    std::string ReadAll() {
        // Bytes that an earlier Read received beyond its own response come first. The clear is
        // needed because a moved-from string has no specified content.
        std::string out = std::move(pending_);
        pending_.clear();
        char buf[8192];
        for (;;) {
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // True when the server has closed (or reset) the connection.
    bool Closed() {
        // Waits up to the receive timeout. End of stream gives 0 and a reset gives an error, and
        // both count as closed. A timeout gives EAGAIN and means the connection is still open, as
        // does an arriving byte, which is consumed. Bytes already in pending_ are not considered.
        char c;
        auto n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    struct Response {
        // Stays 0 when no complete head arrived, so a status check fails in that case.
        int status = 0;
        std::string head;  // status line and fields
        std::string body;  // de-chunked
        bool chunked = false;
        [[nodiscard]] std::string Field(std::string_view name) const {
            // The leading line break ties the name to the start of a line: "Type" does not match
            // inside "Content-Type". The match is case-sensitive and the first occurrence wins. In
            // "HTTP/1.1 200 OK\r\nDate: x\r\n" the needle is found at 15 and is 8 long, so the
            // value runs from 23 to the line break at 24.
            std::string needle = "\r\n" + std::string(name) + ": ";
            auto p = head.find(needle);
            // A marker no test sends as a value, so that an absent field differs from an empty
            // one.
            if (p == std::string::npos) return "<none>";
            p += needle.size();
            return head.substr(p, head.find("\r\n", p) - p);
        }
    };

    // Reads one response; `head_request` for answers without a body.
    Response Read(bool head_request = false) {
        // Takes exactly one response out of pending_ and leaves whatever follows it, so pipelined
        // answers can be read one call at a time.
        Response r;
        auto end = fill("\r\n\r\n");
        if (end == std::string::npos) return r;
        // Two of the four delimiter bytes stay in the head, because Field needs a line break after
        // the last value; the erase drops all four.
        r.head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        // The status code follows "HTTP/1.1 ", which is nine characters long.
        r.status = std::atoi(r.head.c_str() + 9);
        // These answers carry no body even when a Content-Length is present, so waiting for one
        // would run into the receive timeout. Interim 1xx answers are returned as responses of
        // their own; the caller reads again for the final one.
        if (head_request || r.status == 204 || r.status == 304 || r.status < 200) return r;
        if (r.Field("Transfer-Encoding") == "chunked") {
            r.chunked = true;
            for (;;) {
                auto line = fill("\r\n");
                if (line == std::string::npos) return r;
                // Chunk sizes are hexadecimal: "a" announces 10 bytes, and 12 are awaited because
                // a line break follows the data. The final chunk of size 0 passes through the same
                // steps, which removes the line break that ends the body. Trailer fields are not
                // handled.
                size_t size = std::stoul(pending_.substr(0, line), nullptr, 16);
                pending_.erase(0, line + 2);
                fillBytes(size + 2);
                r.body += pending_.substr(0, size);
                pending_.erase(0, size + 2);
                if (size == 0) return r;
            }
        }
        if (auto cl = r.Field("Content-Length"); cl != "<none>") {
            size_t n = std::stoul(cl);
            fillBytes(n);
            r.body = pending_.substr(0, n);
            pending_.erase(0, n);
            return r;
        }
        // With neither chunks nor a length, the body ends only when the server closes the
        // connection.
        r.body = ReadAll();
        return r;
    }

  private:
    size_t fill(std::string_view until) {
        for (;;) {
            // The whole buffer is searched again after each receive, so a delimiter split between
            // two receives is still found.
            if (auto p = pending_.find(until); p != std::string::npos) return p;
            if (!readMore()) return std::string::npos;
        }
    }
    void fillBytes(size_t n) {
        // Gives up quietly when the stream ends or times out. The caller then cuts a shorter body
        // out of pending_, and the test's comparison fails.
        while (pending_.size() < n && readMore()) {
        }
    }
    bool readMore() {
        char buf[8192];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// A server on 127.0.0.1 serving in a thread of its own for one test.
class TestServer {
  public:
    explicit TestServer(Handler handler, std::function<void(ServerConfig&)> tweak = {}) {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // Port() tells which one it was.
        cfg.port = 0;
        cfg.io_threads = 2;
        cfg.handler = std::move(handler);
        cfg.error_log = [this](std::string_view line) {
            // The server may log from its own threads while the test reads Log().
            std::lock_guard lk(mu_);
            log_ += line;
        };
        // Runs after the defaults are set, so a test can override any of them, such as the number
        // of loop threads.
        if (tweak) tweak(cfg);
        server_ = std::make_unique<Server>(std::move(cfg));
        // Listening happens here rather than on the serving thread, so that the port is known and
        // clients can connect as soon as the constructor returns.
        auto st = server_->Listen();
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Message());
        thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
    }
    // Shutdown is what makes Serve return, and without it the join would wait on. A test may have
    // shut the server down already, so this can be a repeated call.
    ~TestServer() {
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
        thread_.join();
    }
    Server& server() { return *server_; }
    uint16_t Port() const { return server_->Port(); }
    std::string Log() {
        std::lock_guard lk(mu_);
        return log_;
    }
    Status ServeResult() {
        // The join both waits for Serve to return and makes its result visible to this thread, so
        // the test must have called Shutdown before. The empty thread put in its place gives the
        // destructor something joinable.
        thread_.join();
        thread_ = std::thread([] {});
        return serve_result_;
    }

  private:
    // The lock and the log precede the server, so they outlive it and its logging callback always
    // has them to write to.
    std::mutex mu_;
    std::string log_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    Status serve_result_;
};

// Echoes what the server made of the request.
void echo(ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    // A failed read appears as its error message in angle brackets, so a body comparison that
    // fails shows the reason.
    auto body = r.ReadBody(size_t{16} << 20);
    std::string out = r.method + "|" + r.path + "|" + r.raw_path + "|" + r.raw_query + "|" +
                      r.host + "|" + std::to_string(r.version) + "|" +
                      std::string(body ? *body : "<" + body.error().Message() + ">");
    (void)w.Write(out);
}

TEST(Server, RequestFieldsAndKeepAlive) {
    TestServer ts(echo);
    Client c(ts.Port());
    ASSERT_TRUE(c.Connected());
    struct Case {
        std::string request;
        std::string want;
    };
    // The wanted text is method, path, raw path, raw query, host, version and body. The path is
    // percent-decoded, so "%2F" becomes a slash there while the raw path keeps it. Version 11
    // stands for HTTP/1.1. A target in absolute form supplies the host itself and overrides the
    // Host field.
    const Case cases[] = {
        {"GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: example.org\r\n\r\n",
         "GET|/a/b|/a/b|x=1&y=%20|example.org|11|"},
        {"GET /caf%C3%A9/a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET|/café/a/b|/caf%C3%A9/a%2Fb||h|11|"},
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST|/p|/p||h|11|hello"},
        {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0"
         "\r\n\r\n",
         "PUT|/c|/c||h|11|abcde"},
        {"GET http://other.example:8080/x?q HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET|/x|/x|q|other.example:8080|11|"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS|*|*||h|11|"},
    };
    // All on one connection: keep-alive serves them in turn.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        c.Send(tc.request);
        auto r = c.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, tc.want);
        EXPECT_EQ(r.Field("Content-Length"), std::to_string(tc.want.size()));
        EXPECT_NE(r.Field("Date"), "<none>");
        EXPECT_EQ(r.Field("Connection"), "<none>");
    }
    // Pipelined requests in one packet are answered in order.
    c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().body, "GET|/1|/1||h|11|");
    EXPECT_EQ(c.Read().body, "GET|/2|/2||h|11|");
}

TEST(Server, RemoteAddress) {
    std::string seen;
    TestServer ts([&](ResponseWriter& w, Request& r) {
        // Written on a server thread without a lock. The test reads it only after the answer has
        // arrived, and the handler stores it before it writes that answer.
        seen = r.remote_addr;
        w.WriteHeader(204);
    });
    Client c(ts.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().status, 204);
    EXPECT_EQ(seen, "127.0.0.1:" + std::to_string(c.LocalPort()));
}

TEST(Server, Framing) {
    // Each path produces a different framing. Output that leaves before the handler has ended,
    // through Flush or by outgrowing the buffer, has no known length and goes out in chunks;
    // output still buffered at the end gets a Content-Length.
    TestServer ts([](ResponseWriter& w, Request& r) {
        if (r.path == "/stream") {
            (void)w.Write("part one,");
            w.Flush();
            (void)w.Write("part two");
        } else if (r.path == "/big") {
            (void)w.Write(std::string(200 * 1024, 'x'));  // beyond the buffer: streams
        } else if (r.path == "/empty") {
            // nothing: an implicit 200 with an empty body
        } else if (r.path == "/html") {
            (void)w.Write("<!DOCTYPE html><html><body>hi</body></html>");
        } else if (r.path == "/declared") {
            // The declared length covers both writes, 3 + 3 bytes, so the flush in between does
            // not force chunks.
            w.Headers().Set("Content-Length", "6");
            (void)w.Write("abc");
            w.Flush();
            (void)w.Write("def");
        }
    });
    struct Case {
        std::string request;
        bool head;
        bool chunked;
        std::string body;
        std::string content_length;
        std::string content_type;
    };
    // The page is 43 bytes long, and HEAD reports that length without sending the bytes. For an
    // empty answer GET states a length of 0, while HEAD leaves the field out.
    const Case cases[] = {
        {"GET /stream HTTP/1.1", false, true, "part one,part two", "<none>",
         "text/plain; charset=utf-8"},
        {"GET /big HTTP/1.1", false, true, std::string(200 * 1024, 'x'), "<none>",
         "text/plain; charset=utf-8"},
        {"GET /empty HTTP/1.1", false, false, "", "0", "<none>"},
        {"GET /html HTTP/1.1", false, false, "<!DOCTYPE html><html><body>hi</body></html>", "43",
         "text/html; charset=utf-8"},
        {"GET /declared HTTP/1.1", false, false, "abcdef", "6", "text/plain; charset=utf-8"},
        {"HEAD /html HTTP/1.1", true, false, "", "43", "text/html; charset=utf-8"},
        {"HEAD /empty HTTP/1.1", true, false, "", "<none>", "<none>"},
    };
    Client c(ts.Port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        c.Send(tc.request + "\r\nHost: h\r\n\r\n");
        auto r = c.Read(tc.head);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.chunked, tc.chunked);
        EXPECT_EQ(r.body, tc.body);
        EXPECT_EQ(r.Field("Content-Length"), tc.content_length);
        EXPECT_EQ(r.Field("Content-Type"), tc.content_type);
    }
    // The HEAD answers sent no body: the connection is still in step.
    c.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Field("Content-Length"), "0");

    // HTTP/1.0 cannot take chunks: the stream ends with the connection.
    Client old(ts.Port());
    old.Send("GET /stream HTTP/1.0\r\n\r\n");
    auto all = old.ReadAll();
    // The status line with its line break is 17 characters, and so is the joined text "part
    // one,part two" (9 + 8) compared at the end.
    EXPECT_EQ(all.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 17), "part one,part two");
}

TEST(Server, InformationalAndContinue) {
    TestServer ts([](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(100);  // "100 Continue" goes out when the body is asked for
        w.Headers().Set("Link", "</style.css>; rel=preload");
        // An interim answer carries the fields set at that moment. Link is deleted afterwards so
        // that the final 201 goes out without it.
        w.WriteHeader(103);
        w.Headers().Del("Link");
        w.WriteHeader(201);
        (void)w.Write(body ? *body : "error");
    });
    Client c(ts.Port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The client holds the body back until this arrives. The handler is already waiting in
    // ReadBody then, so an interim answer sent only with the final one would leave both sides
    // waiting.
    auto cont = c.Read();
    EXPECT_EQ(cont.head, "HTTP/1.1 100 Continue\r\n");
    c.Send("data");
    auto early = c.Read();
    EXPECT_EQ(early.status, 103);
    EXPECT_EQ(early.Field("Link"), "</style.css>; rel=preload");
    auto final_answer = c.Read();
    EXPECT_EQ(final_answer.status, 201);
    EXPECT_EQ(final_answer.body, "data");
    EXPECT_EQ(final_answer.Field("Link"), "<none>");
}

TEST(Server, ConnectionClose) {
    TestServer ts([](ResponseWriter& w, Request& r) {
        if (r.path == "/bye") w.Headers().Set("Connection", "close");
        (void)w.Write("ok");
    });
    struct Case {
        std::string request;
        std::string connection;
    };
    // Three causes of closing: the client asks, the handler asks, and HTTP/1.0 closes by default.
    // In the last case no Connection field is sent, because closing is what the client expects
    // anyway.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close"},
        {"GET /bye HTTP/1.1\r\nHost: h\r\n\r\n", "close"},
        {"GET / HTTP/1.0\r\n\r\n", "<none>"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        Client c(ts.Port());
        c.Send(tc.request);
        auto r = c.Read();
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.Field("Connection"), tc.connection);
        EXPECT_TRUE(c.Closed());
    }
    // HTTP/1.0 asking to keep the connection gets it.
    Client c(ts.Port());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().Field("Connection"), "keep-alive");
    // A second request on the same connection shows that it was really kept, not merely announced
    // as kept.
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().body, "ok");
}

TEST(Server, RefusedRequests) {
    TestServer ts(echo, [](ServerConfig& cfg) {
        // Low limits keep the oversized cases small: an 8000-byte field exceeds 4096 and gives
        // 431, and a declared length of 101 exceeds 100 and gives 413.
        cfg.max_header_bytes = 4096;
        cfg.max_body_bytes = 100;
    });
    struct Case {
        std::string request;
        int status;
    };
    // Broken syntax gives 400, including a malformed version such as 1.x, whereas the well-formed
    // but unsupported 2.0 gives 505. An unknown expectation gives 417.
    const Case cases[] = {
        {"garbage\r\n\r\n", 400},
        {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
        {"GET /health check HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        // A body the framing hides must never run as a request of its own.
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
         400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), 413},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nb", 417},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request.substr(0, 60));
        // A refusal ends the connection, so every case needs a new one.
        Client c(ts.Port());
        c.Send(tc.request);
        auto r = c.Read();
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.Field("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Field("Connection"), "close");
        // The refusal's text starts with its own code, as in "431 ".
        EXPECT_EQ(r.body.substr(0, 4), std::to_string(tc.status) + " ");
        EXPECT_TRUE(c.Closed());
    }
}

TEST(Server, ReadTimeoutClosesSlowRequest) {
    TestServer ts(echo, [](ServerConfig& cfg) { cfg.read_timeout = 100ms; });
    Client c(ts.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // never finishes its header
    EXPECT_EQ(c.ReadAll(), "");               // closed without an answer
}

TEST(Server, HandlerExceptionClosesConnectionOnly) {
    TestServer ts([](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") throw std::runtime_error("boom");
        (void)w.Write("fine");
    });
    Client bad(ts.Port());
    bad.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bad.ReadAll(), "");
    // The log is read as soon as the client sees the end of the connection, so the server has to
    // write the line before it closes the socket.
    EXPECT_EQ(ts.Log(),
              "http: panic serving 127.0.0.1:" + std::to_string(bad.LocalPort()) + ": boom\n");
    Client good(ts.Port());
    good.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(good.Read().body, "fine");
}

// Blocking work goes to the pool through RunBlocking: the one loop keeps
// serving meanwhile.
TEST(Server, RunBlockingLeavesTheLoopFree) {
    // Holds the slow handler's job on the pool until the test has seen other requests answered.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> elsewhere{false};
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/slow") {
                auto loop_thread = std::this_thread::get_id();
                // The job compares its own thread with the loop's, taken before the call. The
                // result is stored before the handler writes its answer, so the test may check it
                // once that answer is read.
                elsewhere = RunBlocking([&] {
                    released.wait();
                    return std::this_thread::get_id() != loop_thread;
                });
            }
            (void)w.Write(r.path);
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    Client slow(ts.Port());
    slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        Client fast(ts.Port());
        fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(fast.Read().body, "/fast");
    }
    // At least one, not exactly one: a fast request may still be counted just after its answer was
    // read. Only the slow handler has used the pool, which therefore has one thread.
    EXPECT_GE(ts.server().stats().active_requests, 1U);
    EXPECT_EQ(ts.server().stats().worker_threads, 1U);
    // The checks above do not abort the test when they fail, so this line is reached either way
    // and the pool job can finish.
    release.set_value();
    EXPECT_EQ(slow.Read().body, "/slow");
    EXPECT_TRUE(elsewhere);
}

// StartBlocking hands work to the pool and returns at once: the handler goes
// on beside it (here until the job has started) and parks, not its loop,
// until the job wakes it.
TEST(Server, StartBlockingRunsBesideTheHandler) {
    std::promise<void> release;
    auto released = release.get_future().share();
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/overlap") {
                struct Job {
                    std::shared_future<void> released;
                    std::unique_ptr<Parking> done = NewParking();
                    std::atomic<bool> started{false};
                    std::thread::id thread;
                } job{released};
                auto run = [](void* p) {
                    auto& j = *static_cast<Job*>(p);
                    j.thread = std::this_thread::get_id();
                    j.started = true;
                    j.released.wait();
                    j.done->Wake();
                };
                if (!StartBlocking(run, &job)) return (void)w.Write("refused");
                while (!job.started) std::this_thread::yield();  // beside the job
                job.done->AwaitWake();
                (void)w.Write(job.thread != std::this_thread::get_id() ? "elsewhere" : "inline");
                return;
            }
            (void)w.Write(r.path);
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    Client overlap(ts.Port());
    overlap.Send("GET /overlap HTTP/1.1\r\nHost: h\r\n\r\n");
    Client fast(ts.Port());
    fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(fast.Read().body, "/fast");  // while the job still runs
    release.set_value();
    EXPECT_EQ(overlap.Read().body, "elsewhere");
    EXPECT_FALSE(StartBlocking([](void*) {}, nullptr));  // no executor on this thread
}

size_t threadsAlive() {
    size_t n = 0;
    // Linux keeps one entry here for each thread of the process.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Handlers waiting on sockets (as the database client does through WaitFd)
// are suspended coroutines: hundreds of them on one loop hold no thread, and
// the loop answers other requests meanwhile.
TEST(Server, WaitingHandlersHoldNoThread) {
    constexpr int kWaiting = 200;
    std::vector<std::array<int, 2>> pipes(kWaiting);
    for (auto& p : pipes) ASSERT_EQ(::pipe(p.data()), 0);
    std::atomic<int> waiting{0};
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/health") {
                (void)w.Write("ok");
                return;
            }
            auto& p = pipes[std::stoul(r.path.substr(1))];
            waiting.fetch_add(1);
            auto deadline =
                std::chrono::steady_clock::now() + (r.raw_query == "short" ? 20ms : 30s);
            auto ready = WaitFd(p[0], POLLIN, deadline);
            (void)w.Write(ready == FdReady::kReady ? "ready" : "timeout");
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    Client probe(ts.Port());  // the server's threads are all up
    probe.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(probe.Read().body, "ok");
    const size_t threads = threadsAlive();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<Client>(ts.Port()));
        clients.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (int i = 0; i < 10000 && waiting.load() < kWaiting; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), kWaiting);
    for (int i = 0; i < 20; ++i) {
        Client c(ts.Port());
        c.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(c.Read().body, "ok");
    }
    // None started (one of an earlier test may still have been ending).
    EXPECT_LE(threadsAlive(), threads);
    EXPECT_GE(ts.server().stats().active_requests, size_t{kWaiting});

    for (auto& p : pipes) ASSERT_EQ(::write(p[1], "x", 1), 1);
    for (auto& c : clients) EXPECT_EQ(c->Read().body, "ready");
    // A deadline ends the wait; the pipe was drained by nobody, so refill it.
    char byte;
    ASSERT_EQ(::read(pipes[0][0], &byte, 1), 1);
    Client late(ts.Port());
    late.Send("GET /0?short HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(late.Read().body, "timeout");
    for (auto& p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
}

// A handler parked for a wake-up (as a caller waiting for a pool connection
// is) holds no thread: a handler of the same loop or any other thread wakes
// it, and a deadline ends the wait.
TEST(Server, ParkedHandlersAreWokenFromTheirLoopOrAnyThread) {
    std::mutex mu;
    // The pointers are borrowed: each handler owns its Parking and removes the entry after waking,
    // before the object is destroyed.
    std::map<std::string, Parking*> parked;
    auto find = [&](const std::string& name) {
        std::lock_guard lk(mu);
        auto it = parked.find(name);
        return it == parked.end() ? nullptr : it->second;
    };
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            auto name = r.path.substr(r.path.rfind('/') + 1);
            if (r.path.starts_with("/wake/")) {
                find(name)->Wake();
                (void)w.Write("sent");
                return;
            }
            auto parking = NewParking();
            {
                std::lock_guard lk(mu);
                // Entered before parking, because once suspended the handler could no longer
                // announce itself.
                parked[name] = parking.get();
            }
            auto deadline =
                std::chrono::steady_clock::now() + (r.raw_query == "short" ? 20ms : 30s);
            bool woken = parking->Park(deadline);
            {
                std::lock_guard lk(mu);
                parked.erase(name);
            }
            (void)w.Write(woken ? "woken" : "timeout");
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    auto park = [&](const std::string& name) {
        auto c = std::make_unique<Client>(ts.Port());
        c->Send("GET /park/" + name + " HTTP/1.1\r\nHost: h\r\n\r\n");
        // Returns once the handler has entered its name, or after about five seconds. The client
        // is handed back so that the answer can be read from the same connection later.
        for (int i = 0; i < 5000 && find(name) == nullptr; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_NE(find(name), nullptr);
        return c;
    };

    auto by_loop = park("a");
    auto by_thread = park("b");
    Client waker(ts.Port());
    // This handler runs on the same single loop as the parked one, so the wake-up comes from the
    // loop's own thread.
    waker.Send("GET /wake/a HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(waker.Read().body, "sent");
    EXPECT_EQ(by_loop->Read().body, "woken");
    // A plain thread unknown to the server does the waking here. It is joined first, so the
    // wake-up has been given before the answer is awaited.
    std::thread([&] { find("b")->Wake(); }).join();
    EXPECT_EQ(by_thread->Read().body, "woken");
    Client late(ts.Port());
    late.Send("GET /park/c?short HTTP/1.1\r\nHost: h\r\n\r\n");
    // Nobody wakes "c", so Park returns false once its 20 ms have passed.
    EXPECT_EQ(late.Read().body, "timeout");
}

// A handler that finds a lock taken, or waits for a wake-up that is already
// on its way, is suspended: its loop answers others meanwhile.
TEST(Server, TakenLocksAndAwaitedWakeUpsHoldOnlyTheHandler) {
    YieldingMutex mu;
    std::atomic<Parking*> parked{nullptr};
    std::atomic<bool> locking{false};
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/health") {
                (void)w.Write("ok");
            } else if (r.path == "/lock") {
                locking = true;
                std::lock_guard lk(mu);
                (void)w.Write("locked");
            } else {
                auto parking = NewParking();
                parked = parking.get();
                parking->AwaitWake();
                (void)w.Write("woken");
            }
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    struct Case {
        const char* path;
        std::function<void()> hold;     // before the request
        std::function<bool()> waiting;  // the handler is waiting
        std::function<void()> let_go;
        const char* answer;
    } cases[] = {
        {"/lock", [&] { mu.lock(); }, [&] { return locking.load(); }, [&] { mu.unlock(); },
         "locked"},
        {"/await", [] {}, [&] { return parked.load() != nullptr; },
         [&] { parked.exchange(nullptr)->Wake(); }, "woken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        c.hold();
        Client waiting(ts.Port());
        waiting.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        for (int i = 0; i < 5000 && !c.waiting(); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // into the lock or the wait
        for (int i = 0; i < 5; ++i) {
            Client health(ts.Port());
            health.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
            EXPECT_EQ(health.Read().body, "ok");
        }
        c.let_go();
        EXPECT_EQ(waiting.Read().body, c.answer);
    }
}

// Handlers run on the loop's thread until they block; a handler stuck on a
// client that does not read must not stop the loop from serving others, and
// pipelined requests on one connection are answered in order.
TEST(Server, BlockedWriteOnOneLoopLeavesOthersServed) {
    const std::string huge(8 << 20, 'h');  // beyond what the socket buffers hold
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/huge") {
                // The declared length tells the client where the answer ends, which keeps the
                // connection usable for the request sent afterwards.
                w.Headers().Set("Content-Length", std::to_string(huge.size()));
                (void)w.Write(huge);
                return;
            }
            (void)w.Write(r.path);
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    Client lazy(ts.Port());
    lazy.Send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the handler fills the socket and waits
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Client fast(ts.Port());
        fast.Send(
            "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(fast.Read().body, "/a");
        EXPECT_EQ(fast.Read().body, "/b");
        EXPECT_EQ(fast.Read().body, "/c");
    }
    // Only now does the client read, which makes room in the socket so that the suspended handler
    // can go on. The whole body is compared, so bytes lost or repeated where the write was
    // interrupted would show.
    auto r = lazy.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), huge.size());
    EXPECT_EQ(r.body, huge);
    lazy.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(lazy.Read().body, "/after");
}

TEST(Server, ShutdownClosesIdleAndRefusesNew) {
    TestServer ts(echo);
    Client idle(ts.Port());
    idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(idle.Read().status, 200);
    // The server may not even have accepted this connection when shutdown begins. Closed accepts
    // an orderly end as well as a reset, so either outcome passes.
    Client fresh(ts.Port());  // connected, nothing sent yet
    ASSERT_TRUE(fresh.Connected());

    EXPECT_TRUE(ts.server().Shutdown(std::chrono::steady_clock::now() + 5s).ok());
    // Must come after Shutdown, since it waits for Serve to return.
    auto served = ts.ServeResult();
    EXPECT_TRUE(served.error().Is(ErrServerClosed));
    EXPECT_EQ(served.error().Message(), "http: Server closed");
    EXPECT_TRUE(idle.Closed());
    EXPECT_TRUE(fresh.Closed());
    // The port number is still known, but nothing listens there any more, so the connection is
    // refused.
    Client late(ts.Port());
    EXPECT_FALSE(late.Connected());
}

TEST(Server, ShutdownWaitsForRunningRequest) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    TestServer ts([&](ResponseWriter& w, Request&) {
        // A promise can be fulfilled only once, so this handler serves a single request. The test
        // waits for it so that shutdown begins with the request running.
        entered.set_value();
        RunBlocking([&] { released.wait(); });
        (void)w.Write("late");
    });
    Client c(ts.Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    entered.get_future().wait();

    // The job is still held, so 20 ms pass without the request ending and the call reports the
    // deadline.
    auto st = ts.server().Shutdown(std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrShutdownDeadline));
    EXPECT_EQ(st.error().Message(), "context deadline exceeded");

    // The request still completes, tells the client the connection ends, and
    // then a second shutdown finds nothing left.
    release.set_value();
    auto r = c.Read();
    EXPECT_EQ(r.body, "late");
    // The header is written after shutdown has begun, which is why this answer announces the close
    // although the client did not ask for it.
    EXPECT_EQ(r.Field("Connection"), "close");
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(ts.server().Shutdown(std::chrono::steady_clock::now() + 5s).ok());
}

// Handlers waiting on something outside that never answers (a silent
// service, a wake-up that never comes): at the shutdown deadline their waits
// fail and they answer; destroying the server never hangs, and leaves the
// destroying thread's waiter and executor cleared.
TEST(Server, OutsideWaitsEndAtTheShutdownDeadline) {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);  // listens, never accepts
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

    std::atomic<int> waiting{0};
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.io_threads = 1;
    cfg.error_log = [](std::string_view) {};
    cfg.handler = [&](ResponseWriter& w, Request& r) {
        std::string got;
        if (r.path == "/fd") {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ++waiting;
            const FdReady ready = WaitFd(fd, POLLIN, std::nullopt);
            got = ready == FdReady::kError && errno == ECANCELED ? "cancelled" : "other";
            // Later waits fail at once.
            if (WaitFd(fd, POLLIN, std::nullopt) != FdReady::kError) got += " again";
            ::close(fd);
        } else {
            auto parking = NewParking();
            ++waiting;
            got = parking->Park(std::nullopt) ? "woken" : "cancelled";
            if (NewParking()->Park(std::nullopt)) got += " again";
        }
        (void)w.Write(got);
    };
    auto server = std::make_unique<Server>(std::move(cfg));
    ASSERT_TRUE(server->Listen().ok());
    std::thread serving([&] { (void)server->Serve(); });
    Client fd_client(server->Port()), park_client(server->Port());
    fd_client.Send("GET /fd HTTP/1.1\r\nHost: h\r\n\r\n");
    park_client.Send("GET /park HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 5000 && waiting.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 2);

    const auto t0 = std::chrono::steady_clock::now();
    auto st = server->Shutdown(t0 + 200ms);
    EXPECT_TRUE(!st.ok() && st.error().Is(ErrShutdownDeadline));
    EXPECT_EQ(fd_client.Read().body, "cancelled");
    EXPECT_EQ(park_client.Read().body, "cancelled");
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    serving.join();
    EXPECT_EQ(CurrentFdWaiter(), nullptr);
    EXPECT_EQ(CurrentBlockingExecutor(), nullptr);
    ::close(silent);
}

// Serves one request on a one-loop server with `handler`, which calls
// `entered` once it runs and then holds on; once the handler has entered,
// shuts down with a 100 ms deadline and destroys the server. Returns how long
// that took, from the start of the shutdown.
std::chrono::steady_clock::duration destroyWhileHandlerHoldsOn(
    const std::function<void(ResponseWriter&, const std::function<void()>& entered)>& handler) {
    std::promise<void> entered;
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.io_threads = 1;
    cfg.error_log = [](std::string_view) {};
    cfg.handler = [&](ResponseWriter& w, Request&) { handler(w, [&] { entered.set_value(); }); };
    auto server = std::make_unique<Server>(std::move(cfg));
    EXPECT_TRUE(server->Listen().ok());
    std::thread serving([&] { (void)server->Serve(); });
    Client c(server->Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    entered.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->Shutdown(t0 + 100ms).ok());
    serving.join();
    server.reset();
    return std::chrono::steady_clock::now() - t0;
}

// A handler that holds on past the deadline (writing to a client that
// reads nothing, for up to the write timeout) does not hold the destructor:
// it closes the connection.
TEST(Server, DestructorClosesWhatOutlivesTheDeadline) {
    auto took = destroyWhileHandlerHoldsOn([](ResponseWriter& w, const auto& entered) {
        entered();
        (void)w.Write(std::string(size_t{64} << 20, 'x'));
    });
    EXPECT_LT(took, 3s * testsupport::kSlowdown);  // not 30 s
}

// A job on the blocking pool cannot be stopped: one that outlives the
// destructor's bound does not hold it, and when the job ends later its
// handler is unwound (its locals destroyed) instead of waiting on a loop
// that is gone.
TEST(Server, BlockingJobThatOutlivesTheDestructorEndsSafely) {
    std::promise<void> unwound, release;
    auto released = release.get_future().share();
    struct OnUnwind {
        std::promise<void>& done;
        ~OnUnwind() { done.set_value(); }
    };
    auto took = destroyWhileHandlerHoldsOn([&](ResponseWriter& w, const auto& entered) {
        OnUnwind guard{unwound};
        RunBlocking([&] {
            entered();
            released.wait();
        });
        (void)w.Write("after the server");
    });
    EXPECT_LT(took, 3s * testsupport::kSlowdown);
    release.set_value();
    EXPECT_EQ(unwound.get_future().wait_for(10s), std::future_status::ready);
}

// The address space (ulimit -v) runs out while connections arrive: those
// that get no coroutine stack are closed and counted, one line is logged for
// the burst, the open count stays exact, and accepting goes on.
TEST(Server, ConnectionsWithoutAStackAreClosedAndAcceptingGoesOn) {
    TestServer ts(echo, [](ServerConfig& cfg) { cfg.io_threads = 1; });
    {
        Client warm(ts.Port());  // the loop's first allocations
        warm.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(warm.Read().status, 200);
    }
    std::vector<std::unique_ptr<Client>> clients;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    {
        // Room for a few stacks beyond what is mapped now.
        std::ifstream status("/proc/self/status");
        size_t vm_kb = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:")) vm_kb = std::stoul(line.substr(7));
        }
        ASSERT_GT(vm_kb, 0U);
        rlimit tight = old;
        tight.rlim_cur = vm_kb * 1024 + 8 * StackCache::kStackSize;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
        for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(ts.Port()));
        // Each either holds a session or was closed unserved.
        for (int i = 0;
             i < 2000 &&
             ts.server().stats().open_connections + ts.server().stats().refused_connections < 40;
             ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
    }
    const auto stats = ts.server().stats();
    EXPECT_GT(stats.refused_connections, 0U);
    EXPECT_EQ(stats.open_connections + stats.refused_connections, 40U);
    const std::string log = ts.Log();
    EXPECT_EQ(log.find("http: connection closed unserved: std::bad_alloc ("), 0U) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    clients.clear();
    for (int i = 0; i < 2000 && ts.server().stats().open_connections > 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ts.server().stats().open_connections, 0U);
    Client after(ts.Port());
    after.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(after.Read().status, 200);
}

// A hijacked connection leaves the server with what it had read past the
// request and TCP keepalive on; whoever takes it may serve it with blocking
// calls on a thread of its own while the loop keeps serving.
TEST(Server, HijackHandsOverSocket) {
    std::promise<size_t> open_after;
    std::thread served;
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
            if (r.path != "/ws") {
                (void)w.Write("plain");
                return;
            }
            auto conn = w.Hijack();
            ASSERT_NE(conn, nullptr);
            EXPECT_FALSE(w.Write("x").ok());
            boost::asio::socket_base::keep_alive keepalive;
            conn->socket.get_option(keepalive);
            EXPECT_TRUE(keepalive.value());
            open_after.set_value(ts.server().stats().open_connections);
            served = std::thread([conn = std::move(conn)] {
                std::string reply = "raw:" + conn->buffered;
                boost::asio::write(conn->socket, boost::asio::buffer(reply));
                char more[4];
                boost::asio::read(conn->socket, boost::asio::buffer(more));
                boost::asio::write(conn->socket, boost::asio::buffer(more));
            });
        },
        [](ServerConfig& cfg) { cfg.io_threads = 1; });
    Client c(ts.Port());
    c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nearly");
    EXPECT_EQ(open_after.get_future().get(), 0U);  // no longer tracked
    Client other(ts.Port());
    other.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.Read().body, "plain");
    c.Send("next");
    EXPECT_EQ(c.ReadAll(), "raw:earlynext");
    served.join();
}

TEST(Server, ListenFailsWhenPortTaken) {
    TestServer first(echo);
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    // The first server holds this port for the whole test, so listening on it again fails. The
    // message must name the address, but the system's own reason after it is not compared.
    cfg.port = first.Port();
    cfg.handler = echo;
    Server second(std::move(cfg));
    auto st = second.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find("listen tcp 127.0.0.1:" + std::to_string(first.Port())),
              std::string::npos)
        << st.error().Message();
}

}  // namespace
}  // namespace platform::http
