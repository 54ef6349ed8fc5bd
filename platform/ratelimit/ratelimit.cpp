#include "platform/ratelimit/ratelimit.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ratelimit {

Bucket::Bucket(double rps, int64_t burst, Clock::time_point now)
    : rps_(rps > 0 ? rps : 0),  // a negative or NaN rate refills nothing
      burst_(static_cast<double>(std::max<int64_t>(burst, 0))),
      tokens_(burst_),
      last_(now) {}

double Bucket::Tokens(Clock::time_point now) const {
    if (now <= last_) return tokens_;
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    return std::min(burst_, tokens_ + elapsed * rps_);
}

bool Bucket::Allow(Clock::time_point now) {
    if (std::isinf(rps_)) return true;
    const double available = Tokens(now);
    // A clock that went back leaves the reference point where it was, so the
    // refill already counted is not counted twice.
    if (now > last_) last_ = now;
    tokens_ = available;
    if (available < 1) return false;
    tokens_ = available - 1;
    return true;
}

ClientTable::ClientTable(Clock::duration sweep_every, Clock::duration max_idle)
    : sweep_every_(sweep_every),
      max_idle_(max_idle),
      sweeper_([this](std::stop_token stop) { sweepLoop(std::move(stop)); }) {}

// The sweeper is the last member, so it is stopped and joined first.
ClientTable::~ClientTable() = default;

bool ClientTable::Allow(std::string_view client_key, double rps, int64_t burst,
                        Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(client_key);
    if (it == clients_.end()) {
        it = clients_.emplace(std::string(client_key), Client{Bucket(rps, burst, now), now}).first;
    }
    it->second.lastSeen = now;
    return it->second.limiter.Allow(now);
}

size_t ClientTable::Sweep(Clock::time_point now) {
    std::lock_guard lock(mu_);
    return std::erase_if(
        clients_, [&](const auto& entry) { return now - entry.second.lastSeen > max_idle_; });
}

size_t ClientTable::Size() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

void ClientTable::sweepLoop(std::stop_token stop) {
    std::mutex wait_mu;  // the sweep itself takes mu_; this one only paces the loop
    std::unique_lock wait_lock(wait_mu);
    while (!stop.stop_requested()) {
        // Wakes early only when stop is requested.
        wake_.wait_for(wait_lock, stop, sweep_every_, [] { return false; });
        if (stop.stop_requested()) break;
        Sweep();
    }
}

}  // namespace platform::ratelimit
