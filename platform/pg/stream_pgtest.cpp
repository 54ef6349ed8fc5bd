// Rows read one at a time (QueryEach), against the server named by
// MOLVAN_TEST_PG_DSN: order and values, a caller that stops, server errors
// and the deadline; the pool stays usable after each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/pg/pg.hpp"
#include "tests/support/service.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SERVICE("MOLVAN_TEST_PG_DSN");
        auto pool = Pool::Open(testsupport::Env("MOLVAN_TEST_PG_DSN"));
        ASSERT_TRUE(pool) << pool.error().Message();
        pool_ = *pool;
        pool_->SetMaxOpenConns(1);  // what a failure leaves behind meets the next statement
    }
    void TearDown() override {
        if (pool_) pool_->Close();
    }
    // Every row of `sql` with a bound limit, as "n:text" entries.
    Status each(Tx& tx, const std::string& sql, int64_t limit, std::vector<std::string>& got,
                size_t stop_after = SIZE_MAX) {
        return tx.QueryEach(
            sql,
            [&](const Row& r) -> Status {
                if (got.size() == stop_after) return Error("stop");
                got.push_back(std::string(r.Text(0)) + ":" + std::string(r.Text(1)));
                return {};
            },
            limit);
    }
    void expectPoolWorks() {
        auto one = pool_->QueryRow(Deadline::After(5s), "SELECT 1");
        ASSERT_TRUE(one) << one.error().Message();
    }
    std::shared_ptr<Pool> pool_;
};

constexpr const char* kSeries = "SELECT g, md5(g::text) FROM generate_series(1, $1) g ORDER BY g";

TEST_F(StreamTest, RowsArriveInOrderInsideTheTransaction) {
    auto tx = pool_->Begin(Deadline::After(10s));
    ASSERT_TRUE(tx) << tx.error().Message();
    std::vector<std::string> got;
    ASSERT_TRUE(each(*tx, kSeries, 20000, got));
    ASSERT_EQ(got.size(), 20000u);
    EXPECT_EQ(got.front(), "1:c4ca4238a0b923820dcc509a6f75849b");
    EXPECT_EQ(got.back().substr(0, 6), "20000:");
    got.clear();
    ASSERT_TRUE(each(*tx, kSeries, 0, got));  // no rows: no call
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(tx->Commit());
    expectPoolWorks();
}

TEST_F(StreamTest, FailuresEndTheStatementAndThePoolCarriesOn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        const char* sql;
        int64_t limit;
        size_t stop_after;  // the caller's callback fails after this many rows
        std::function<void(const Error&, const std::vector<std::string>& got, Tx&)> check;
    };
    const Case cases[] = {
        {"the caller stops", 10s, kSeries, 100'000, 10,
         [](const Error& e, const auto& got, Tx& tx) {
             EXPECT_EQ(e.Message(), "stop");
             EXPECT_EQ(got.size(), 10u);
             EXPECT_TRUE(tx.Rollback().error().Is(ErrTxDone));  // ended with its connection
         }},
        {"a server error midway", 10s, "SELECT g, 1 / (3 - g) FROM generate_series(1, $1) g", 5,
         SIZE_MAX,
         [](const Error& e, const auto&, Tx&) {
             ASSERT_NE(e.As<ServerError>(), nullptr);
             EXPECT_EQ(e.As<ServerError>()->sqlstate, "22012");  // division by zero
         }},
        {"the deadline", 300ms, "SELECT g, pg_sleep(0.2) FROM generate_series(1, $1) g", 10,
         SIZE_MAX,
         [](const Error& e, const auto& got, Tx&) {
             EXPECT_TRUE(e.Is(ErrDeadlineExceeded)) << e.Message();
             EXPECT_LE(got.size(), 2u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto tx = pool_->Begin(Deadline::After(c.deadline));
            ASSERT_TRUE(tx);
            std::vector<std::string> got;
            Status s = each(*tx, c.sql, c.limit, got, c.stop_after);
            ASSERT_FALSE(s);
            c.check(s.error(), got, *tx);
        }
        expectPoolWorks();
    }
}

}  // namespace
}  // namespace platform::pg
