#pragma once
// The ledger of parliamentary votes about which members were mailed.
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pg/pg.hpp"

namespace data {

struct ParlWatcherModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // The given numbers the ledger does not hold, each once, in no set order.
    [[nodiscard]] platform::Result<std::vector<std::string>> FilterNew(
        const std::vector<std::string>& numbers) const;
    // Records the numbers; ones already recorded are skipped.
    platform::Status MarkNotified(const std::vector<std::string>& numbers) const;
};

}  // namespace data
