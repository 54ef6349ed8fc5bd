#include "platform/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace platform::ratelimit {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::now();

// How many of `n` requests at `at` one bucket lets through.
int allowedOf(Bucket& b, int n, Clock::time_point at) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += b.Allow(at) ? 1 : 0;
    return ok;
}

TEST(BucketTest, StartsFullAndRefillsContinuously) {
    Bucket b(2, 4, t0);
    EXPECT_EQ(allowedOf(b, 5, t0), 4);
    EXPECT_EQ(allowedOf(b, 1, t0 + 499ms), 0);  // 0.998 of a token
    EXPECT_EQ(allowedOf(b, 2, t0 + 500ms), 1);
    EXPECT_EQ(allowedOf(b, 2, t0 + 1250ms), 1);  // 1.5 tokens: one taken, half kept
    EXPECT_EQ(allowedOf(b, 1, t0 + 1500ms), 1);  // the kept half and a new half
    EXPECT_EQ(allowedOf(b, 10, t0 + 1h), 4);     // never more than the burst
}

TEST(BucketTest, Limits) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double rps;
        int64_t burst;
        int at_start;  // allowed of 10 at once
        int later;     // allowed of 10 one second later
    } cases[] = {
        {"no burst", 5, 0, 0, 0},
        {"negative burst", 5, -3, 0, 0},
        {"no refill", 0, 3, 3, 0},
        {"negative rate", -1, 2, 2, 0},
        {"NaN rate", std::nan(""), 2, 2, 0},
        {"infinite rate", inf, 0, 10, 10},
        {"fractional rate", 0.5, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bucket b(c.rps, c.burst, t0);
        EXPECT_EQ(allowedOf(b, 10, t0), c.at_start);
        EXPECT_EQ(allowedOf(b, 10, t0 + 1s), c.later);
    }
}

TEST(BucketTest, ClockGoingBackGrantsNothingTwice) {
    Bucket b(1, 1, t0);
    EXPECT_TRUE(b.Allow(t0 + 10s));
    EXPECT_FALSE(b.Allow(t0 + 5s));
    EXPECT_FALSE(b.Allow(t0 + 10s));
    EXPECT_TRUE(b.Allow(t0 + 11s));
}

TEST(ClientTableTest, ClientsHaveBucketsOfTheirOwn) {
    ClientTable table;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(table.Allow("10.0.0.1", 2, 4, t0));
    EXPECT_FALSE(table.Allow("10.0.0.1", 2, 4, t0));
    EXPECT_TRUE(table.Allow("::1", 2, 4, t0));
    // Settings only shape a new bucket; the existing one keeps its own.
    EXPECT_FALSE(table.Allow("10.0.0.1", 100, 100, t0));
    EXPECT_TRUE(table.Allow("10.0.0.1", 2, 4, t0 + 500ms));
    EXPECT_EQ(table.Size(), 2U);
}

TEST(ClientTableTest, SweepDropsClientsIdleLongerThanTheLimit) {
    ClientTable table(60s, 180s);
    EXPECT_TRUE(table.Allow("quiet", 0, 1, t0));
    EXPECT_FALSE(table.Allow("quiet", 0, 1, t0));
    EXPECT_TRUE(table.Allow("busy", 0, 1, t0));
    EXPECT_FALSE(table.Allow("busy", 0, 1, t0 + 100s));  // seen again, still empty

    EXPECT_EQ(table.Sweep(t0 + 180s), 0U);  // exactly the limit is kept
    EXPECT_EQ(table.Sweep(t0 + 181s), 1U);
    EXPECT_EQ(table.Size(), 1U);
    // A client that comes back after being swept starts full again.
    EXPECT_TRUE(table.Allow("quiet", 0, 1, t0 + 182s));
    EXPECT_FALSE(table.Allow("busy", 0, 1, t0 + 182s));
}

TEST(ClientTableTest, SweeperThreadSweeps) {
    ClientTable table(1ms, 0s);
    ASSERT_TRUE(table.Allow("gone", 1, 1, t0));
    // Polls without asserting any duration: the sweeper runs every millisecond.
    for (int i = 0; i < 10'000 && table.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(table.Size(), 0U);
}

TEST(ClientTableTest, ConcurrentRequestsNeverOverdrawABucket) {
    ClientTable table;
    std::atomic<int> allowed{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) allowed += table.Allow("shared", 0, 1000, t0) ? 1 : 0;
        });
    }
    threads.clear();
    EXPECT_EQ(allowed.load(), 1000);
}

}  // namespace
}  // namespace platform::ratelimit
