// A database that stops answering: the pool talks to the test server through
// a proxy that can stall, holding every byte in both directions and taking new
// connections (cancel requests among them) without ever answering them, the
// way a server whose processes were stopped behaves.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pg/pg.hpp"
#include "tests/support/loopback.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Forwards loopback connections to `upstream` until stalled; while stalled it
// accepts but moves nothing. Resume lets everything held flow on.
class StallingProxy {
  public:
    explicit StallingProxy(uint16_t upstream) : upstream_(upstream) {
        listener_ = testsupport::ListenLoopback(port_, 64);
        thread_ = std::thread([this] { run(); });
    }
    ~StallingProxy() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        for (auto& [a, b] : pairs_) {
            ::close(a);
            if (b >= 0) ::close(b);
        }
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    [[nodiscard]] uint16_t Port() const { return port_; }
    void Stall() { stalled_ = true; }
    void Resume() { stalled_ = false; }

  private:
    void run() {
        char buf[16384];
        while (!stop_) {
            const bool stalled = stalled_;
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& [client, server] : pairs_) {
                if (server < 0 && !stalled) server = testsupport::ConnectLoopback(upstream_);
                fds.push_back({client, static_cast<short>(stalled ? 0 : POLLIN), 0});
                fds.push_back({server, static_cast<short>(stalled ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    pairs_.emplace_back(client,
                                        stalled ? -1 : testsupport::ConnectLoopback(upstream_));
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || fds[i].fd < 0) continue;
                auto& pair = pairs_[(i - 1) / 2];
                int to = fds[i].fd == pair.first ? pair.second : pair.first;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    (void)::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                } else if (n == 0) {
                    ::shutdown(to, SHUT_WR);  // pass the end of the stream on
                }
            }
        }
    }

    uint16_t upstream_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int, int>> pairs_;  // client, server (-1 until connected)
    std::thread thread_;
};

class StallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dsn = std::getenv("MOLVAN_TEST_PG_DSN");
        if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "MOLVAN_TEST_PG_DSN is not set";
        PQconninfoOption* options = PQconninfoParse(dsn, nullptr);
        ASSERT_NE(options, nullptr);
        uint16_t port = 5432;
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::string_view(o->keyword) == "port" && o->val != nullptr) {
                port = static_cast<uint16_t>(std::atoi(o->val));
            }
        }
        PQconninfoFree(options);
        proxy_ = std::make_unique<StallingProxy>(port);
        auto pool =
            Pool::Open(std::string(dsn) + " host=127.0.0.1 port=" + std::to_string(proxy_->Port()));
        ASSERT_TRUE(pool);
        pool_ = *pool;
        pool_->SetMaxOpenConns(2);
        pool_->SetMaxIdleConns(2);
    }
    void TearDown() override {
        if (proxy_) proxy_->Resume();
        if (pool_) pool_->Close();
    }

    std::unique_ptr<StallingProxy> proxy_;
    std::shared_ptr<Pool> pool_;
};

TEST_F(StallTest, DeadlinesHoldAndTheConnectionsComeBack) {
    {  // two connections open and idle
        auto a = pool_->Begin(Deadline::After(5s));
        auto b = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(a && b);
    }
    proxy_->Stall();

    // Two statements reach the stalled server, two callers wait for a
    // connection, and later ones find the pool held by the two cancellations:
    // each answers at its deadline.
    constexpr auto kDeadline = 300ms;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "statements in flight" : "pool held by cancellations");
        std::mutex mu;
        std::vector<std::string> errors;
        std::vector<Clock::duration> took;
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&] {
                auto start = Clock::now();
                auto r = pool_->Exec(Deadline::After(kDeadline), "SELECT 1");
                std::lock_guard lk(mu);
                took.push_back(Clock::now() - start);
                errors.push_back(r ? "no error" : r.error().Message());
            });
        }
        for (auto& t : callers) t.join();
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i], "context deadline exceeded");
            EXPECT_LT(took[i], kDeadline + 700ms);
        }
    }
    EXPECT_EQ(pool_->stats().OpenConnections, 2);

    // Once the server answers again the cancellations finish and the pool serves.
    proxy_->Resume();
    auto r = pool_->QueryRow(Deadline::After(10s), "SELECT 7");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->Get<int32_t>(0), 7);
}

}  // namespace
}  // namespace platform::pg
