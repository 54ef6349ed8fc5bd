// Rows read one at a time (QueryEach), against the server named by
// MOLVAN_TEST_PG_DSN: order and values, a caller that stops, server errors
// and the deadline; the pool stays usable after each.
#include <gtest/gtest.h>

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
    {
        auto tx = pool_->Begin(Deadline::After(10s));
        ASSERT_TRUE(tx);
        std::vector<std::string> got;
        Status s = each(*tx, kSeries, 100'000, got, 10);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Message(), "stop");
        EXPECT_EQ(got.size(), 10u);
        EXPECT_TRUE(tx->Rollback().error().Is(ErrTxDone));  // ended with its connection
    }
    expectPoolWorks();
    {
        auto tx = pool_->Begin(Deadline::After(10s));
        ASSERT_TRUE(tx);
        std::vector<std::string> got;
        Status s = each(*tx, "SELECT g, 1 / (3 - g) FROM generate_series(1, $1) g", 5, got);
        ASSERT_FALSE(s);
        ASSERT_NE(s.error().As<ServerError>(), nullptr);
        EXPECT_EQ(s.error().As<ServerError>()->sqlstate, "22012");  // division by zero
    }
    expectPoolWorks();
    {
        auto tx = pool_->Begin(Deadline::After(300ms));
        ASSERT_TRUE(tx);
        std::vector<std::string> got;
        Status s = each(*tx, "SELECT g, pg_sleep(0.2) FROM generate_series(1, $1) g", 10, got);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded)) << s.error().Message();
        EXPECT_LE(got.size(), 2u);
    }
    expectPoolWorks();
}

}  // namespace
}  // namespace platform::pg
