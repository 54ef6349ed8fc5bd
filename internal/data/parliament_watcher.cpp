/*
 * Keeps two tables for mail rounds about parliamentary votes: the numbers already dealt with, and
 * the members already mailed about an announcement in progress. LeadRound picks one instance to
 * run a round, FilterNew finds the fresh numbers, and Delivered with MarkDelivered lets a round
 * that broke off resume without mailing the same members again. MarkNotified belongs before
 * ForgetDeliveries: a stop between the two then leaves spare rows, not a second mailing.
 */
#include "internal/data/parliament_watcher.hpp"

#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;

// EXCEPT also drops repetitions: given 7, 7 and 9 with 9 in the ledger, the result is a single 7.
constexpr std::string_view kFilterNewNumbers = R"sql(
SELECT unnest($1::text[]) AS num EXCEPT SELECT number FROM parl_notified_votes)sql";

constexpr std::string_view kMarkNumbersNotified = R"sql(
INSERT INTO parl_notified_votes (number) SELECT unnest($1::text[])
ON CONFLICT (number) DO NOTHING)sql";

// Any fixed number that no other advisory lock of the database uses.
constexpr std::int64_t kWatcherRoundLock = 0x6d6f6c76616e01;  // "molvan", 1

// The range is half-open to fit pages of ids: after_id 100 and last_id 200 cover 101 to 200, and
// the next page starts after 200.
constexpr std::string_view kDeliveredAmong = R"sql(
SELECT user_id FROM parl_watcher_deliveries
WHERE announcement = $1 AND user_id > $2 AND user_id <= $3)sql";

constexpr std::string_view kMarkDelivered = R"sql(
INSERT INTO parl_watcher_deliveries (announcement, user_id) VALUES ($1, $2)
ON CONFLICT DO NOTHING)sql";

constexpr std::string_view kForgetDeliveries = R"sql(
DELETE FROM parl_watcher_deliveries WHERE announcement = $1)sql";

}  // namespace

// The other methods write through the pool, not through this transaction, so their rows last even
// when it rolls back. The caller must keep the returned transaction alive for the whole round, as
// its end frees the lock.
Result<std::optional<platform::pg::Tx>> ParliamentWatcherModel::LeadRound() const {
    // The round may mail for minutes: no deadline on the holding transaction.
    auto tx = DB->Begin(platform::pg::Deadline::None());
    if (!tx) return tx.error();
    auto row = tx->QueryRow("SELECT pg_try_advisory_xact_lock($1)", kWatcherRoundLock);
    if (!row) return row.error();
    bool held = false;
    if (Status s = row->Scan(held); !s) return s.error();
    // The try form of the lock answers at once instead of waiting; the transaction, of no use
    // without the lock, ends here with tx.
    if (!held) return std::optional<platform::pg::Tx>{};
    return std::optional<platform::pg::Tx>{std::move(*tx)};
}

Result<std::unordered_set<std::int64_t>> ParliamentWatcherModel::Delivered(
    const std::string& announcement, std::int64_t after_id, std::int64_t last_id) const {
    auto rows = DB->Query(db::deadline5s(), kDeliveredAmong, announcement, after_id, last_id);
    if (!rows) return rows.error();
    std::unordered_set<std::int64_t> out;
    for (const auto& row : *rows) {
        std::int64_t id = 0;
        if (Status s = row.Scan(id); !s) return s.error();
        out.insert(id);
    }
    return out;
}

Status ParliamentWatcherModel::MarkDelivered(const std::string& announcement,
                                             std::int64_t user_id) const {
    auto r = DB->Exec(db::deadline5s(), kMarkDelivered, announcement, user_id);
    if (!r) return r.error();
    return {};
}

Status ParliamentWatcherModel::ForgetDeliveries(const std::string& announcement) const {
    auto r = DB->Exec(db::deadline5s(), kForgetDeliveries, announcement);
    if (!r) return r.error();
    return {};
}

Result<std::vector<std::string>> ParliamentWatcherModel::FilterNew(
    const std::vector<std::string>& numbers) const {
    auto rows = DB->Query(db::deadline5s(), kFilterNewNumbers, numbers);
    if (!rows) return rows.error();
    std::vector<std::string> fresh;
    fresh.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = row.Scan(fresh.emplace_back()); !s) return s.error();
    }
    return fresh;
}

Status ParliamentWatcherModel::MarkNotified(const std::vector<std::string>& numbers) const {
    auto r = DB->Exec(db::deadline5s(), kMarkNumbersNotified, numbers);
    if (!r) return r.error();
    return {};
}

}  // namespace data
