// The pool under a server's event loop: a request that waits for a
// connection, or for its host name to resolve, suspends its coroutine, so the
// loop answers others meanwhile.
// Runs against the server named by MOLVAN_TEST_PG_DSN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/blocking.hpp"
#include "platform/base/fdwait.hpp"
#include "platform/http/server.hpp"
#include "platform/pg/pg.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/service.hpp"
#include "tests/support/stalled_resolver.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;

// One request with "Connection: close"; Answer reads until the server closes.
class Request {
  public:
    Request(uint16_t port, const std::string& path) : fd_(testsupport::ConnectLoopback(port)) {
        if (fd_ < 0) return;
        timeval tv{10, 0};  // a stalled loop fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~Request() { ::close(fd_); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The body, or "" when nothing complete came.
    std::string Answer() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
            all.append(buf, static_cast<size_t>(n));
        }
        auto body = all.find("\r\n\r\n");
        return body == std::string::npos ? "" : all.substr(body + 4);
    }

  private:
    int fd_ = -1;
};

TEST(PoolOnALoop, WaitingForAConnectionLeavesTheLoopServing) {
    std::string dsn = testsupport::RequireService("MOLVAN_TEST_PG_DSN");
    if (dsn.empty()) return;
    auto opened = Pool::Open(dsn);
    ASSERT_TRUE(opened) << opened.error().Message();
    std::shared_ptr<Pool> pool = *opened;
    constexpr int kConns = 2;
    constexpr int kWaiting = 20;
    pool->SetMaxOpenConns(kConns);

    std::mutex mu;
    std::vector<Parking*> holders;
    http::ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.io_threads = 1;  // every request below shares one loop
    cfg.handler = [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/health") {
            (void)w.Write("ok");
            return;
        }
        if (r.path == "/hold") {
            // Holds a connection until the test lets go.
            auto tx = pool->Begin(Deadline::After(10s));
            if (!tx) {
                (void)w.Write(tx.error().Message());
                return;
            }
            auto parking = NewParking();
            {
                std::lock_guard lk(mu);
                holders.push_back(parking.get());
            }
            bool woken = parking->Park(std::chrono::steady_clock::now() + 30s);
            (void)w.Write(woken && tx->Commit() ? "held" : "not woken");
            return;
        }
        auto deadline = Deadline::After(r.path == "/late" ? 100ms : 10s);
        auto row = pool->QueryRow(deadline, "SELECT 7");
        (void)w.Write(row ? std::to_string(*row->Get<int32_t>(0)) : row.error().Message());
    };
    http::Server server(std::move(cfg));
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });
    const uint16_t port = server.Port();
    auto eventually = [](auto ok) {
        for (int i = 0; i < 5000 && !ok(); ++i) std::this_thread::sleep_for(1ms);
        return ok();
    };

    std::vector<std::unique_ptr<Request>> holds;
    for (int i = 0; i < kConns; ++i) holds.push_back(std::make_unique<Request>(port, "/hold"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return holders.size() == kConns;
    }));
    std::vector<std::unique_ptr<Request>> queued;
    for (int i = 0; i < kWaiting; ++i) queued.push_back(std::make_unique<Request>(port, "/query"));
    ASSERT_TRUE(eventually([&] { return pool->stats().WaitCount >= kWaiting; }));

    // Every connection is held and twenty requests wait for one: the loop
    // still answers, and a waiter's deadline still ends its wait.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(port, "/health").Answer(), "ok");
    EXPECT_EQ(Request(port, "/late").Answer(), "context deadline exceeded");
    EXPECT_EQ(pool->stats().InUse, kConns);

    {
        std::lock_guard lk(mu);
        for (Parking* p : holders) p->Wake();
    }
    for (auto& h : holds) EXPECT_EQ(h->Answer(), "held");
    for (auto& q : queued) EXPECT_EQ(q->Answer(), "7");
    (void)server.Shutdown(std::chrono::steady_clock::now() + 5s);
    serving.join();
    pool->Close();
}

// The database's first host name does not resolve (a resolver that does not
// answer): the lookup holds a thread of its own, never the loop nor the
// threads that compute. Once it fails, the connection goes on to the next
// host.
TEST(PoolOnALoop, AHostNameThatDoesNotResolveLeavesTheLoopServing) {
    std::string dsn = testsupport::RequireService("MOLVAN_TEST_PG_DSN");
    if (dsn.empty()) return;
    auto opened = Pool::Open(dsn + " host=db.stalled.test,127.0.0.1");  // the last host= counts
    ASSERT_TRUE(opened) << opened.error().Message();
    std::shared_ptr<Pool> pool = *opened;
    http::ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.io_threads = 1;
    cfg.blocking_threads = 1;
    cfg.handler = [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/health") {
            (void)w.Write("ok");
            return;
        }
        if (r.path == "/compute") {
            (void)w.Write(std::to_string(RunBlocking([] { return 6 * 7; })));
            return;
        }
        auto row = pool->QueryRow(Deadline::After(10s), "SELECT 7");
        (void)w.Write(row ? std::to_string(*row->Get<int32_t>(0)) : row.error().Message());
    };
    http::Server server(std::move(cfg));
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });
    const uint16_t port = server.Port();

    Request query(port, "/query");
    for (int i = 0; i < 5000 && testsupport::StalledLookups() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(testsupport::StalledLookups(), 1U);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(port, "/health").Answer(), "ok");
    EXPECT_EQ(Request(port, "/compute").Answer(), "42");
    EXPECT_EQ(testsupport::StalledLookups(), 1U);  // still unanswered
    testsupport::ReleaseStalledLookups();
    EXPECT_EQ(query.Answer(), "7");
    (void)server.Shutdown(std::chrono::steady_clock::now() + 5s);
    serving.join();
    pool->Close();
}

}  // namespace
}  // namespace platform::pg
