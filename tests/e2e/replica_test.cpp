// molvan with a real streaming replica (pg_basebackup -R of the test
// PostgreSQL): the issue list and the ballot box are read there while it is
// fresh, on the primary while its replay is paused behind a write and while
// it is down, and there again once it is back; no request fails meanwhile.
// Where reads ran is told by the replica's pg_stat_statements, which counts
// every statement as it ends.
#include "tests/support/replica.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr int kVoters = 6;
constexpr int kClients = 4;
constexpr int kRoundsPerClient = 5;  // each round: the issue list and the ballot box

class ReplicaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_unique<ScratchDatabase>();
        dbname_ = testsupport::DsnValue(db_->Dsn(), "dbname");
        // Made on the primary; the replica's pg_stat_statements reads it.
        db_->Query("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
        replica_ = std::make_unique<testsupport::Replica>(testsupport::Env("MOLVAN_TEST_PG_DSN"));
        server_ = std::make_unique<Server>(
            db_->Dsn(),
            std::vector<std::string>{"-db-replica-dsn", replica_->Dsn(dbname_),
                                     "-db-replica-max-lag", "3s", "-limiter-enabled=false"});
        admin_ = SeedMembers(*db_, 1, "admin")[0];
        std::tie(first_issue_, first_option_) = createIssue("Erste Frage");
        const auto voters = SeedMembers(*db_, kVoters, "viewer");
        for (int i = 0; i < kVoters; ++i) {
            vote::Client c(server_->Url(""));
            c.SetToken(voters[size_t(i)].token);
            auto ballot = vote::Prepare(c, first_issue_, first_option_, {'r', std::uint8_t(i)});
            ASSERT_TRUE(ballot) << ballot.error().Message();
            ASSERT_TRUE(
                c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature));
        }
    }
    void TearDown() override {
        server_.reset();
        replica_.reset();
        db_.reset();
    }

    // The new issue's id and its first option's.
    std::pair<std::int64_t, std::int64_t> createIssue(const std::string& title) {
        auto r = call("POST", "/v1/issues",
                      R"({"title":")" + title +
                          R"(","description":"d","start_time":"2026-01-01T00:00:00Z",)"
                          R"("end_time":"2026-02-01T00:00:00Z","options":["ja","nein"]})");
        EXPECT_EQ(r.status, 201) << r.body;
        if (r.status != 201) return {0, 0};
        auto v = bj::parse(r.body);
        return {v.at("issue").at("id").as_int64(), v.at("options").at(0).at("id").as_int64()};
    }
    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
        return Fetch(ApiRequest(method, server_->Url(path), admin_.token, body));
    }
    // Statements of the scratch database that ended on the replica, less the
    // lag measurements.
    std::int64_t replicaReads() const {
        return std::stoll(exec(replica_->Dsn(dbname_),
                               "SELECT COALESCE(sum(s.calls), 0) FROM pg_stat_statements s "
                               "JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = '" +
                                   dbname_ +
                                   "' AND s.query NOT LIKE '%pg_last_wal_replay_lsn%' "
                                   "AND s.query NOT LIKE '%pg_stat_statements%'"));
    }
    static std::string exec(const std::string& dsn, const std::string& sql);

    // kClients clients at once, each kRoundsPerClient times the list and the
    // box; every answer must be 200 with the expected content. `expect_title`:
    // a title the list must hold.
    void load(const std::string& expect_title) {
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                for (int i = 0; i < kRoundsPerClient; ++i) {
                    auto list = call("GET", "/v1/issues");
                    auto box =
                        call("GET", "/v1/issues/" + std::to_string(first_issue_) + "/ballots");
                    std::string fault;
                    if (list.status != 200 ||
                        list.body.find("\"" + expect_title + "\"") == std::string::npos) {
                        fault = "list " + std::to_string(list.status) + ": " + list.body;
                    } else if (box.status != 200 ||
                               bj::parse(box.body).at("ballots").as_array().size() !=
                                   size_t(kVoters)) {
                        fault = "box " + std::to_string(box.status) + ": " + box.body;
                    }
                    if (!fault.empty()) {
                        std::lock_guard lk(mu);
                        failures.push_back(fault);
                    }
                }
            });
        }
        for (auto& t : clients) t.join();
        for (const auto& f : failures) ADD_FAILURE() << f;
    }
    // Sends lists until `ok` holds (bounded); every answer must be 200.
    bool until(const std::function<bool()>& ok) {
        for (auto end = std::chrono::steady_clock::now() + 15s;
             std::chrono::steady_clock::now() < end;) {
            auto list = call("GET", "/v1/issues");
            EXPECT_EQ(list.status, 200) << list.body;
            last_list_ = list.body;
            if (ok()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return ok();
    }

    std::unique_ptr<ScratchDatabase> db_;
    std::string dbname_;
    std::unique_ptr<testsupport::Replica> replica_;
    std::unique_ptr<Server> server_;
    Member admin_;
    std::int64_t first_issue_ = 0;
    std::int64_t first_option_ = 0;
    std::string last_list_;
};

std::string ReplicaTest::exec(const std::string& dsn, const std::string& sql) {
    PGconn* conn = PQconnectdb(dsn.c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
    std::string value = ok ? PQgetvalue(res, 0, 0) : "";
    const std::string message = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(dsn + ": " + sql + ": " + message);
    return value;
}

TEST_F(ReplicaTest, ReadsFollowTheReplicaWhileItIsFresh) {
    // Fresh: the reads run there.
    std::int64_t before = replicaReads();
    ASSERT_TRUE(until([&] {
        return replicaReads() > before && last_list_.find("\"Erste Frage\"") != std::string::npos;
    })) << "no read reached the replica";
    before = replicaReads();
    load("Erste Frage");
    EXPECT_GE(replicaReads() - before, kClients * kRoundsPerClient * 2);

    // Paused behind a write: once it lags more than the bound, the primary
    // answers, with the write.
    exec(replica_->Dsn("postgres"), "SELECT pg_wal_replay_pause()");
    createIssue("Zweite Frage");
    ASSERT_TRUE(until([&] { return last_list_.find("\"Zweite Frage\"") != std::string::npos; }))
        << "the primary never answered: " << last_list_;
    before = replicaReads();
    load("Zweite Frage");
    EXPECT_EQ(replicaReads() - before, 0) << "reads reached a replica that lags";

    // Caught up again: back to the replica.
    exec(replica_->Dsn("postgres"), "SELECT pg_wal_replay_resume()");
    before = replicaReads();
    ASSERT_TRUE(until([&] { return replicaReads() > before; })) << "the replica was not used again";

    // Down: every request is answered (at first read again on the primary,
    // then sent there straight away); back up, the replica serves again.
    replica_->Stop();
    load("Zweite Frage");
    replica_->Start();
    before = replicaReads();
    ASSERT_TRUE(until([&] { return replicaReads() > before; })) << "not used after its restart";
    load("Zweite Frage");
}

}  // namespace
}  // namespace e2e
