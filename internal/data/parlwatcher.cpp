/*
 * Keeps a table of numbers already notified and picks out of a list those it does not hold.
 * FilterNew only reads, so a number keeps coming back as new until MarkNotified has stored it.
 * Each call binds its whole list as one text array and needs a single statement.
 */
#include "internal/data/parlwatcher.hpp"

#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;

// EXCEPT also drops repeats: 7, 7, 8 with 8 stored gives one 7.
constexpr std::string_view kFilterNewNumbers = R"sql(
SELECT unnest($1::text[]) AS num EXCEPT SELECT number FROM parl_notified_votes)sql";

// Skipping conflicts makes a repeated call harmless.
constexpr std::string_view kMarkNumbersNotified = R"sql(
INSERT INTO parl_notified_votes (number) SELECT unnest($1::text[])
ON CONFLICT (number) DO NOTHING)sql";

}  // namespace

Result<std::vector<std::string>> ParlWatcherModel::FilterNew(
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

Status ParlWatcherModel::MarkNotified(const std::vector<std::string>& numbers) const {
    auto r = DB->Exec(db::deadline5s(), kMarkNumbersNotified, numbers);
    if (!r) return r.error();
    return {};
}

}  // namespace data
