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
// the replica how far it has replayed. WAL the replica lacks was written
// after the last noted position it has replayed, so the lag is the time since
// then: zero once all is replayed, never understated, overstated by at most
// one interval (a replica just behind a primary that writes all the time
// shows about one interval), and neither commit times nor clocks that agree
// are needed. Until the replica has replayed the first position noted, its
// lag is unknown and taken as too large. A replica that cannot be asked, or
// is no longer in recovery (a promoted one hears nothing more from this
// primary), is not fresh.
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
        // Time between two measurements.
        std::chrono::nanoseconds interval = std::chrono::seconds(1);
    };
    // Measures at once and then once per interval; until a measurement
    // says otherwise the replica is not fresh.
    ReplicaLag(std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica, Settings settings);
    ~ReplicaLag();  // stops measuring
    ReplicaLag(const ReplicaLag&) = delete;
    ReplicaLag& operator=(const ReplicaLag&) = delete;

    [[nodiscard]] bool Fresh() const { return fresh_.load(std::memory_order_relaxed); }
    // A read on the replica failed: not fresh until the next measurement
    // finds it so.
    void Suspect() { fresh_.store(false, std::memory_order_relaxed); }
    // The last measured lag; negative when the replica could not be asked,
    // nanoseconds::max() while it is behind by an unknown amount.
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
    // The thread's own: positions of the primary the replica had not yet
    // replayed, each with the time the one before it was seen, and the last
    // position seen.
    std::deque<Position> pending_;
    Position last_{-1, Clock::time_point::min()};
    std::atomic<bool> fresh_{false};
    std::atomic<int64_t> lag_ns_{-1};

    std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace platform::pg
