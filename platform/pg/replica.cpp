#include "platform/pg/replica.hpp"

#include <algorithm>
#include <optional>

#include "platform/base/affinity.hpp"

namespace platform::pg {

namespace {

// WAL positions as byte offsets, which compare as numbers.
constexpr const char* kPrimaryPosition = "SELECT (pg_current_wal_lsn() - '0/0'::pg_lsn)::int8";
// NULL on a server that is not (or no longer) in recovery.
constexpr const char* kReplayedPosition = "SELECT (pg_last_wal_replay_lsn() - '0/0'::pg_lsn)::int8";

// A replica that stops replaying for long gathers one position per
// interval; past this many the two newest are merged, keeping the older
// time, which can only overstate the lag.
constexpr size_t kMaxPending = 1024;
// A measurement's own time limit, however short the interval: a slow
// answer is no reason to think the replica is down.
constexpr auto kMinTimeout = std::chrono::seconds(1);

std::optional<int64_t> position(Pool& pool, const char* sql, Deadline deadline) {
    auto row = pool.QueryRow(deadline, sql);
    if (!row) return std::nullopt;
    auto lsn = row->Get<std::optional<int64_t>>(0);
    if (!lsn) return std::nullopt;
    return *lsn;
}

}  // namespace

ReplicaLag::ReplicaLag(std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica,
                       Settings settings)
    : primary_(std::move(primary)),
      replica_(std::move(replica)),
      settings_(settings),
      thread_([this] { loop(); }) {}

ReplicaLag::~ReplicaLag() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    stop_cv_.notify_one();
    thread_.join();
}

void ReplicaLag::loop() {
    UnbindThread();  // a thread started from an event loop inherits its core
    std::unique_lock lk(mu_);
    while (!stop_) {
        lk.unlock();
        const auto lag = measure();
        lag_ns_.store(lag.count(), std::memory_order_relaxed);
        fresh_.store(lag.count() >= 0 && lag <= settings_.max_lag, std::memory_order_relaxed);
        lk.lock();
        stop_cv_.wait_for(lk, settings_.interval, [this] { return stop_; });
    }
}

std::chrono::nanoseconds ReplicaLag::measure() {
    const auto now = Clock::now();
    const auto deadline =
        Deadline::At(now + std::max<std::chrono::nanoseconds>(settings_.interval, kMinTimeout));
    if (auto at = position(*primary_, kPrimaryPosition, deadline)) {
        // The WAL up to `at` past the last position was written after that
        // position was seen (before the first one: at any time).
        if (*at > last_.lsn) {
            if (pending_.size() >= kMaxPending) {
                pending_[pending_.size() - 2].lsn = pending_.back().lsn;
                pending_.pop_back();
            }
            pending_.push_back({*at, last_.seen});
        }
        last_ = {*at, now};
    }
    auto replayed = position(*replica_, kReplayedPosition, deadline);
    if (!replayed) return std::chrono::nanoseconds(-1);
    while (!pending_.empty() && pending_.front().lsn <= *replayed) pending_.pop_front();
    if (pending_.empty()) return std::chrono::nanoseconds(0);
    if (pending_.front().seen == Clock::time_point::min()) return std::chrono::nanoseconds::max();
    return Clock::now() - pending_.front().seen;
}

}  // namespace platform::pg
