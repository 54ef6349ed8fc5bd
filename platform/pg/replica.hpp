#pragma once
// How far a streaming replica is behind its primary, for reads that may see
// slightly older data: Fresh() says whether the replica may serve them now.
// The lag is measured on a thread of its own, once per interval, never on a
// reader's path (Fresh() is one atomic load).
//
//   pg::ReplicaLag lag(primary, replica, {.max_lag = 5s});
//   pg::Pool& reads = lag.Fresh() ? *replica : *primary;
//
// Each measurement notes the primary's WAL position with the time, and asks
// the replica how far it has replayed: the lag is the age of the oldest noted
// position not yet replayed (zero when all are), so it is exact to within
// one interval and needs neither commit times nor clocks that agree. A
// replica that cannot be asked, or is no longer in recovery (a promoted
// one hears nothing more from this primary), is not fresh.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pg/pg.hpp"

namespace platform::pg {

class ReplicaLag {
  public:
    struct Settings {
        // Behind by more than this, the replica is not fresh.
        std::chrono::nanoseconds max_lag = std::chrono::seconds(5);
        // Time between two measurements; also each one's deadline.
        std::chrono::nanoseconds interval = std::chrono::seconds(1);
    };
    // Measures at once and then once per interval; until a measurement
    // says otherwise the replica is not fresh.
    ReplicaLag(std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica, Settings settings);
    ~ReplicaLag();  // stops measuring
    ReplicaLag(const ReplicaLag&) = delete;
    ReplicaLag& operator=(const ReplicaLag&) = delete;

    [[nodiscard]] bool Fresh() const { return fresh_.load(std::memory_order_relaxed); }
    // The last measured lag; negative when the replica could not be asked.
    [[nodiscard]] std::chrono::nanoseconds Lag() const {
        return std::chrono::nanoseconds(lag_ns_.load(std::memory_order_relaxed));
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Position {
        int64_t lsn;
        Clock::time_point seen;
    };

    void loop();
    // One measurement: the lag, or a negative value when it is unknown.
    std::chrono::nanoseconds measure();

    const std::shared_ptr<Pool> primary_;
    const std::shared_ptr<Pool> replica_;
    const Settings settings_;
    std::deque<Position> pending_;  // primary positions not yet replayed; the thread's own
    std::atomic<bool> fresh_{false};
    std::atomic<int64_t> lag_ns_{-1};

    std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace platform::pg
