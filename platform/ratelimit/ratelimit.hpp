#pragma once
// Token-bucket rate limiting: one bucket, and a table of buckets keyed by
// client with a sweeper that forgets clients gone quiet.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace platform::ratelimit {

using Clock = std::chrono::steady_clock;

// Holds up to `burst` tokens, starts full and refills continuously at `rps`
// tokens per second. An infinite rate allows everything; a burst of 0 (with a
// finite rate) allows nothing. Not synchronised: ClientTable guards its own.
class Bucket {
  public:
    Bucket(double rps, int64_t burst, Clock::time_point now = Clock::now());

    // Takes one token when at least one is there.
    bool Allow(Clock::time_point now = Clock::now());
    // The tokens there would be at `now`, without taking any.
    [[nodiscard]] double Tokens(Clock::time_point now) const;

  private:
    double rps_;
    double burst_;
    double tokens_;
    Clock::time_point last_;  // when tokens_ was last brought up to date
};

// One bucket per client key under one mutex. A sweeper thread wakes every
// `sweep_every` and drops the clients unseen for more than `max_idle`; it
// stops when the table is destroyed. The lock is held only for the lookup and
// the take, never while the caller goes on with the request.
class ClientTable {
  public:
    explicit ClientTable(Clock::duration sweep_every = std::chrono::seconds(60),
                         Clock::duration max_idle = std::chrono::seconds(180));
    ~ClientTable();
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // Marks `client` seen and takes one token from its bucket, which a first
    // request creates full with `rps` and `burst`.
    bool Allow(std::string_view client, double rps, int64_t burst,
               Clock::time_point now = Clock::now());
    // Drops the clients last seen more than max_idle before `now`; returns how many.
    size_t Sweep(Clock::time_point now = Clock::now());
    [[nodiscard]] size_t Size() const;

  private:
    struct Client {
        Bucket limiter;
        Clock::time_point lastSeen;
    };
    // Lets find() take a string_view without building a std::string.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };

    void sweepLoop(std::stop_token stop);

    const Clock::duration sweep_every_;
    const Clock::duration max_idle_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Client, KeyHash, std::equal_to<>> clients_;
    std::condition_variable_any wake_;
    std::jthread sweeper_;  // last: it starts once the members above exist
};

}  // namespace platform::ratelimit
