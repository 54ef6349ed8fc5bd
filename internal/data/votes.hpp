#pragma once
// The anonymous vote: one blind signature per member and issue, and votes
// that carry an unblinded signature instead of a member.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/data/issues.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace data {

// That a member received the signature for an issue; holds neither the
// blinded value nor the signature.
struct BlindSign {
    std::int64_t UserID = 0;
    std::int64_t IssueID = 0;
    platform::Time Created{};

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("user_id", &BlindSign::UserID),
                               json::Field("issue_id", &BlindSign::IssueID),
                               json::Field("created", &BlindSign::Created));
    }
};

struct Vote {
    std::int64_t ID = 0;
    std::int64_t OptionID = 0;
    std::vector<std::uint8_t> Nonce{};
    std::vector<std::uint8_t> Signature{};
    platform::Time Created{};

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("id", &Vote::ID), json::Field("option_id", &Vote::OptionID),
            json::Field("nonce", &Vote::Nonce), json::Field("signature", &Vote::Signature),
            json::Field("created", &Vote::Created));
    }
};

struct BlindSignModel {
    std::shared_ptr<platform::pg::Pool> DB;

    [[nodiscard]] platform::Result<data::BlindSign> Get(std::int64_t user_id,
                                                        std::int64_t issue_id) const;
    // Records the request; a second one for the pair is ErrDuplicateBlindSign.
    platform::Status Insert(data::BlindSign& blind_sign) const;
    // m'^d mod n with the issue's key, as big-endian bytes without leading
    // zeros. ErrRecordNotFound, ErrInvalidBlindedVote (m' outside [1, n-1]).
    [[nodiscard]] platform::Result<std::vector<std::uint8_t>> BlindSign(
        std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote) const;
};

struct VoteModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // Checks the signature against the issue's public key before any
    // statement, then stores the vote under its signature without leading
    // zeros. ErrInvalidSignature, ErrRecordNotFound (option of another issue),
    // ErrDuplicateVote.
    platform::Status Insert(Vote& vote, const Issue& issue) const;
    [[nodiscard]] platform::Result<std::int64_t> CountForOption(std::int64_t option_id) const;
};

}  // namespace data
