/*
 * Checks when AnswerCache asks its source and what it hands out instead, using a fake service that
 * counts its calls. Each test sets the service's value, failure or delay, calls Get, and compares
 * both the answer and the count, since the count alone tells a reused answer from an equal new
 * one. Ages are real time, so the tests sleep past the cache's limit.
 */
#include "cmd/molvan/parliament/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Cache = parliament::AnswerCache<int>;

// A service whose next answers are set by the test; counts what it was asked.
struct Service {
    // Atomic because threads of a test may run the fetch while others read the fields; the delay
    // is plain and has to be set before they start.
    std::atomic<int> asked{0};
    std::atomic<int> value{1};
    std::atomic<bool> down{false};
    std::chrono::milliseconds delay{0};
    std::function<platform::Result<int>()> fetch() {
        return [this]() -> platform::Result<int> {
            ++asked;
            std::this_thread::sleep_for(delay);
            if (down) return platform::Error("parliament: service down");
            return value.load();
        };
    }
};

TEST(AnswerCache, ZeroAsksAnewEveryTime) {
    Cache cache(0s);
    Service s;
    for (int want : {1, 2}) {
        s.value = want;
        auto got = cache.Get("mps", s.fetch());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got->Value, want);
    }
    EXPECT_EQ(s.asked, 2);
    s.down = true;
    EXPECT_FALSE(cache.Get("mps", s.fetch()));  // nothing kept to fall back on
}

TEST(AnswerCache, ReusesAYoungAnswerPerKeyAndAsksAgainWhenOld) {
    Cache cache(150ms);
    Service s;
    ASSERT_TRUE(cache.Get("mps", s.fetch()));
    s.value = 2;
    auto again = cache.Get("mps", s.fetch());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->Value, 1);
    EXPECT_FALSE(again->Stale);
    EXPECT_EQ(s.asked, 1);
    auto other = cache.Get("rows", s.fetch());  // another answer is asked for on its own
    ASSERT_TRUE(other);
    EXPECT_EQ(*other->Value, 2);
    // Past the 150 ms limit, so "mps" is asked for a second time; with the one request for "rows"
    // that makes three.
    std::this_thread::sleep_for(200ms);
    auto later = cache.Get("mps", s.fetch());
    ASSERT_TRUE(later);
    EXPECT_EQ(*later->Value, 2);
    EXPECT_EQ(s.asked, 3);
}

TEST(AnswerCache, AFailedRefreshShowsTheLastGoodAnswerWithItsAge) {
    Cache cache(100ms);
    Service s;
    s.down = true;
    EXPECT_FALSE(cache.Get("mps", s.fetch()));  // no good answer yet: the error
    s.down = false;
    ASSERT_TRUE(cache.Get("mps", s.fetch()));
    // Age is cut to whole seconds, so the sleep has to exceed one second, not just the 100 ms
    // limit, for it to reach 1.
    std::this_thread::sleep_for(1100ms);
    s.down = true;
    s.value = 2;
    auto stale = cache.Get("mps", s.fetch());
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale->Value, 1);
    EXPECT_TRUE(stale->Stale);
    EXPECT_GE(stale->Age, 1s);
    // The failure is not kept: the next view asks again and gets the new answer.
    s.down = false;
    auto back = cache.Get("mps", s.fetch());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->Value, 2);
    EXPECT_FALSE(back->Stale);
    EXPECT_EQ(s.asked, 4);
}

TEST(AnswerCache, ConcurrentViewsShareOneRequest) {
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "request fails" : "request succeeds");
        Cache cache(1h);
        Service s;
        s.down = down;
        // Long enough for all eight threads to arrive during the first request. When it fails this
        // matters most: no failure is reused, so a thread that came later would ask again and
        // raise the count to 2.
        s.delay = 300ms;
        std::vector<std::thread> views;
        std::atomic<int> answered{0}, failed{0};
        for (int i = 0; i < 8; ++i) {
            views.emplace_back([&] {
                auto got = cache.Get("mps", s.fetch());
                ++(got && *got->Value == 1 ? answered : failed);
            });
        }
        for (auto& v : views) v.join();
        EXPECT_EQ(s.asked, 1);
        EXPECT_EQ(answered, down ? 0 : 8);
        EXPECT_EQ(failed, down ? 8 : 0);
    }
}

}  // namespace
