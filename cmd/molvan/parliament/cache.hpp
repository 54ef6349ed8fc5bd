#pragma once
// Answers of the service kept for a while (the -parlament-cache setting): an
// answer younger than the limit is reused, concurrent askers of the same
// answer share one request, and a failed refresh hands out the last good
// answer with its age. A limit of zero keeps nothing: every call asks anew.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/molvan/parliament/parliament.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fdwait.hpp"

namespace parliament {

template <class T>
struct Cached {
    std::shared_ptr<const T> Value;
    // Stale: the refresh failed and Value is the last good answer, this old.
    bool Stale = false;
    std::chrono::seconds Age{0};
};

template <class T>
class AnswerCache {
  public:
    using Clock = std::chrono::steady_clock;
    // Distinct keys kept at most: detail pages are named by their visitors.
    static constexpr std::size_t kMaxKeys = 512;

    explicit AnswerCache(Clock::duration max_age) : max_age_(max_age) {}
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    [[nodiscard]] bool Enabled() const { return max_age_ > Clock::duration::zero(); }

    // The answer under `key`, from `fetch` when there is no fresh one. Waiting
    // for another caller's request parks the caller (its coroutine, under the
    // server's runtime), never the thread.
    platform::Result<Cached<T>> Get(const std::string& key,
                                    const std::function<platform::Result<T>()>& fetch) {
        if (!Enabled()) return fresh(fetch());
        std::unique_lock lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            if (!makeRoom()) {
                lock.unlock();
                return fresh(fetch());
            }
            it = entries_.emplace(key, std::make_shared<Entry>()).first;
        }
        const std::shared_ptr<Entry> entry = it->second;
        const auto now = Clock::now();
        if (entry->value && now - entry->fetched < max_age_) return served(*entry, now, false);
        if (entry->in_flight) {
            auto parking = platform::NewParking();
            if (parking) {
                entry->waiters.push_back(parking.get());
                const std::uint64_t round = entry->round;
                lock.unlock();
                parking->Park(std::nullopt);  // the request has its own timeout
                lock.lock();
                if (entry->round != round) return outcome(*entry);
            }
            lock.unlock();
            return fresh(fetch());  // nowhere to wait: ask on our own
        }
        entry->in_flight = true;
        lock.unlock();
        platform::Result<T> got = platform::Error("parliament: no answer");
        try {
            got = fetch();
        } catch (...) {
            (void)finish(*entry, platform::Error("parliament: request failed"));
            throw;
        }
        return finish(*entry, std::move(got));
    }

  private:
    struct Entry {
        std::shared_ptr<const T> value;  // the last good answer
        Clock::time_point fetched;
        bool in_flight = false;
        std::uint64_t round = 0;                // requests finished
        std::optional<platform::Error> failed;  // the last request's error
        std::vector<platform::Parking*> waiters;
    };

    static platform::Result<Cached<T>> fresh(platform::Result<T> got) {
        if (!got) return got.error();
        return Cached<T>{std::make_shared<const T>(std::move(*got))};
    }

    static Cached<T> served(const Entry& e, Clock::time_point now, bool stale) {
        return {e.value, stale, std::chrono::duration_cast<std::chrono::seconds>(now - e.fetched)};
    }

    // What the last request of `e` leaves its askers with.
    static platform::Result<Cached<T>> outcome(const Entry& e) {
        if (!e.failed) return served(e, Clock::now(), false);
        if (e.value) return served(e, Clock::now(), true);
        return *e.failed;
    }

    platform::Result<Cached<T>> finish(Entry& e, platform::Result<T> got) {
        std::vector<platform::Parking*> waiters;
        platform::Result<Cached<T>> out = platform::Error("parliament: no answer");
        {
            std::lock_guard lock(mu_);
            if (got) {
                e.value = std::make_shared<const T>(std::move(*got));
                e.fetched = Clock::now();
                e.failed.reset();
            } else {
                e.failed = got.error();
            }
            e.in_flight = false;
            ++e.round;
            waiters.swap(e.waiters);
            out = outcome(e);
        }
        for (auto* p : waiters) p->Wake();
        return out;
    }

    // Drops answers too old to serve fresh; false when every key is still in use.
    bool makeRoom() {
        if (entries_.size() < kMaxKeys) return true;
        const auto now = Clock::now();
        std::erase_if(entries_, [&](const auto& kv) {
            const Entry& e = *kv.second;
            return !e.in_flight && (!e.value || now - e.fetched >= max_age_);
        });
        return entries_.size() < kMaxKeys;
    }

    const Clock::duration max_age_;
    std::mutex mu_;  // held for lookups and updates only, never over a request
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// The pages' answers: the members list, the votes list and each vote's page.
// The watcher does not use them; it always asks the service anew.
struct PageAnswers {
    explicit PageAnswers(AnswerCache<int>::Clock::duration max_age)
        : Members(max_age), Documents(max_age), Votes(max_age) {}
    AnswerCache<std::vector<Member>> Members;
    AnswerCache<parliament::Documents> Documents;
    AnswerCache<std::optional<DocumentVoteDetail>> Votes;
};

}  // namespace parliament
