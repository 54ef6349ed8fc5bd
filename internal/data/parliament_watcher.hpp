#pragma once
// The ledger of parliamentary votes about which members were mailed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pg/pg.hpp"

namespace data {

struct ParliamentWatcherModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // The given numbers the ledger does not hold, each once, in no set order.
    [[nodiscard]] platform::Result<std::vector<std::string>> FilterNew(
        const std::vector<std::string>& numbers) const;
    // Records the numbers; ones already recorded are skipped.
    platform::Status MarkNotified(const std::vector<std::string>& numbers) const;

    // Begins the transaction that holds this round for the caller among every
    // instance on the database (an advisory lock that ends with it, also when
    // the process dies); nullopt when another instance holds the round.
    [[nodiscard]] platform::Result<std::optional<platform::pg::Tx>> LeadRound() const;
    // The members with ids in (after_id, last_id] already mailed about `announcement`.
    [[nodiscard]] platform::Result<std::unordered_set<std::int64_t>> Delivered(
        const std::string& announcement, std::int64_t after_id, std::int64_t last_id) const;
    // Records that the member was mailed (or the mail was tried) about it.
    platform::Status MarkDelivered(const std::string& announcement, std::int64_t user_id) const;
    // Drops the announcement's deliveries once its numbers are in the ledger.
    platform::Status ForgetDeliveries(const std::string& announcement) const;
};

}  // namespace data
