// The replica's lag against a real streaming replica of the server named by
// MOLVAN_TEST_PG_DSN (pg_basebackup -R): fresh while it replays, not fresh
// once paused behind writes for longer than the bound or stopped, fresh again
// when it catches up; a server that is not in recovery is never fresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/pg/pg.hpp"
#include "platform/pg/replica.hpp"
#include "tests/support/replica.hpp"
#include "tests/support/service.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ReplicaLag::Settings kSettings{.max_lag = 600ms, .interval = 100ms};

std::shared_ptr<Pool> mustOpen(const std::string& dsn) {
    auto pool = Pool::Open(dsn);
    if (!pool) throw std::runtime_error(pool.error().Message());
    return *pool;
}

// Waits (bounded) until `ok` holds.
bool eventually(const std::function<bool()>& ok, std::chrono::seconds bound = 10s) {
    for (auto until = Clock::now() + bound; Clock::now() < until;) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ok();
}

class ReplicaLagTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SERVICE("MOLVAN_TEST_PG_DSN");
        const std::string dsn = testsupport::Env("MOLVAN_TEST_PG_DSN");
        name_ = "replicatest_" + std::to_string(::getpid());
        admin_ = mustOpen(dsn);
        for (std::string sql : {"DROP DATABASE IF EXISTS " + name_, "CREATE DATABASE " + name_}) {
            Status s = admin_->ExecScript(Deadline::After(30s), sql);
            ASSERT_TRUE(s) << s.error().Message();
        }
        primary_ = mustOpen(dsn + " dbname=" + name_);
        ASSERT_TRUE(primary_->ExecScript(Deadline::After(10s), "CREATE TABLE t (n int)"));
    }
    void startReplica() {
        replica_server_ =
            std::make_unique<testsupport::Replica>(testsupport::Env("MOLVAN_TEST_PG_DSN"));
        replica_ = mustOpen(replica_server_->Dsn(name_));
    }
    void TearDown() override {
        if (replica_) replica_->Close();
        replica_server_.reset();
        if (primary_) primary_->Close();
        if (admin_) {
            (void)admin_->ExecScript(Deadline::After(30s),
                                     "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        }
    }
    void write() {
        auto r = primary_->Exec(Deadline::After(5s), "INSERT INTO t VALUES (1)");
        ASSERT_TRUE(r) << r.error().Message();
    }
    void onReplica(const char* sql) {
        auto r = replica_->Exec(Deadline::After(5s), sql);
        ASSERT_TRUE(r) << r.error().Message();
    }

    std::string name_;
    std::shared_ptr<Pool> admin_, primary_, replica_;
    std::unique_ptr<testsupport::Replica> replica_server_;
};

TEST_F(ReplicaLagTest, FollowsReplayPausesAndStops) {
    startReplica();
    ReplicaLag lag(primary_, replica_, kSettings);
    ASSERT_TRUE(eventually([&] { return lag.Fresh(); }))
        << "never fresh: lag " << lag.Lag().count();
    write();
    ASSERT_TRUE(eventually([&] { return lag.Fresh() && lag.Lag() < kSettings.max_lag; }));

    // Paused behind a write: fresh until the write is older than the bound.
    onReplica("SELECT pg_wal_replay_pause()");
    write();
    const auto paused = Clock::now();
    ASSERT_TRUE(eventually([&] { return !lag.Fresh(); })) << "still fresh while paused";
    // Other databases' writes may have been pending at the pause.
    EXPECT_GE(Clock::now() - paused, kSettings.max_lag - 2 * kSettings.interval);
    EXPECT_GT(lag.Lag(), kSettings.max_lag);
    // Started while the replica is behind, the lag is unknown: too large.
    {
        ReplicaLag late(primary_, replica_, kSettings);
        std::this_thread::sleep_for(5 * kSettings.interval);
        EXPECT_FALSE(late.Fresh());
        EXPECT_EQ(late.Lag(), std::chrono::nanoseconds::max());
    }
    onReplica("SELECT pg_wal_replay_resume()");
    ASSERT_TRUE(eventually([&] { return lag.Fresh(); }))
        << "not fresh after resuming: lag " << lag.Lag().count();

    // Down: not fresh, the lag unknown; back up and caught up: fresh.
    replica_server_->Stop();
    ASSERT_TRUE(eventually([&] { return !lag.Fresh(); })) << "fresh while stopped";
    EXPECT_LT(lag.Lag().count(), 0);
    write();
    replica_server_->Start();
    ASSERT_TRUE(eventually([&] { return lag.Fresh(); }))
        << "not fresh after the restart: lag " << lag.Lag().count();
}

// A promoted replica (or a primary named by mistake) replays nothing of the
// primary any more.
TEST_F(ReplicaLagTest, AServerNotInRecoveryIsNeverFresh) {
    ReplicaLag lag(primary_, primary_, kSettings);
    std::this_thread::sleep_for(5 * kSettings.interval);
    EXPECT_FALSE(lag.Fresh());
    EXPECT_LT(lag.Lag().count(), 0);
}

}  // namespace
}  // namespace platform::pg
