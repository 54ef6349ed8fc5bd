#pragma once
// The opaque name under which a member's ballots are kept in the browser:
// pages hand it to the vote scripts instead of the member id, so that nobody
// who reads the browser's storage learns whose ballots they are, and ballots
// of one member never show to another on a shared browser.
#include <cstdint>
#include <string>

#include "internal/common/config.hpp"

namespace web {

// Lowercase hex of HMAC-SHA-256(secret, decimal user id), 32 digits; the
// secret is -vote-storage-secret, or one drawn at random for this process.
[[nodiscard]] std::string ballotKey(const common::Config& config, std::int64_t user_id);

}  // namespace web
