#pragma once
// The anonymous vote: one blind signature per member and issue, and votes
// that carry an unblinded signature instead of a member.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    // Opens sealed private keys (-key-seal-file); a sealed key without it is
    // an error, never a signature.
    std::shared_ptr<const crypto::SealKey> Seal{};
    // -unlinkable-votes: `created` is the day of the request only.
    bool Unlinkable = false;

    [[nodiscard]] platform::Result<data::BlindSign> Get(std::int64_t user_id,
                                                        std::int64_t issue_id) const;
    // Which of `issue_ids` the member already holds a signature for, in one
    // statement (a list page asks for all its issues at once); any order.
    [[nodiscard]] platform::Result<std::vector<std::int64_t>> SignedIssues(
        std::int64_t user_id, std::span<const std::int64_t> issue_ids) const;
    // Records the request; a second one for the pair is ErrDuplicateBlindSign.
    platform::Status Insert(data::BlindSign& blind_sign) const;
    // Reads the issue with its private key as stored and records the request,
    // in one statement. With `open_at`, only when that moment lies within the
    // issue's voting period: ErrOutsideVotingPeriod, nothing recorded.
    // ErrRecordNotFound, ErrDuplicateBlindSign.
    [[nodiscard]] platform::Result<Issue> Record(data::BlindSign& blind_sign,
                                                 std::optional<platform::Time> open_at) const;
    // m'^d mod n with the issue's key, as big-endian bytes without leading
    // zeros. ErrRecordNotFound, ErrInvalidBlindedVote (m' outside [1, n-1]).
    [[nodiscard]] platform::Result<std::vector<std::uint8_t>> BlindSign(
        std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote) const;
    // The same with the key of an issue read by GetForSigning (no statement).
    [[nodiscard]] platform::Result<std::vector<std::uint8_t>> BlindSign(
        const Issue& issue, std::span<const std::uint8_t> blinded_vote) const;
};

// A vote as the ballot box publishes it: no row id, no time, no member.
struct Ballot {
    std::int64_t OptionID = 0;
    std::vector<std::uint8_t> Nonce{};
    std::vector<std::uint8_t> Signature{};

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("option_id", &Ballot::OptionID),
                               json::Field("nonce", &Ballot::Nonce),
                               json::Field("signature", &Ballot::Signature));
    }
};

// What the ballot box says of its issue, read in the snapshot of its ballots.
struct BallotCounts {
    std::vector<std::uint8_t> N{};  // the issue's public key
    std::int64_t E = 0;
    // Blind signatures the issue's key made: requests recorded, including
    // those of members deleted since.
    std::int64_t SignaturesIssued = 0;
    std::int64_t VotesCast = 0;
};

struct VoteModel {
    std::shared_ptr<platform::pg::Pool> DB;
    // -unlinkable-votes: `created` is the day of the cast only, and the id a
    // random positive number rather than the sequence's next.
    bool Unlinkable = false;

    // Checks the signature against the issue's public key before any
    // statement, then stores the vote under its signature without leading
    // zeros. ErrInvalidSignature, ErrRecordNotFound (option of another issue),
    // ErrDuplicateVote.
    platform::Status Insert(Vote& vote, const Issue& issue) const;
    // The same in one statement, without the issue read first, when this
    // thread knows the issue's key from an earlier Insert and the signature
    // verifies with it: the statement also checks that the key is still the
    // issue's and, with `open_at`, that the moment lies within the voting
    // period. Nothing (nullopt) when that does not decide the vote: no key
    // known, a signature that fails with it, or no row stored; the caller
    // then reads the issue and calls Insert, whose answer says why.
    [[nodiscard]] std::optional<platform::Status> InsertKnown(
        Vote& vote, std::int64_t issue_id, std::optional<platform::Time> open_at) const;
    [[nodiscard]] platform::Result<std::int64_t> CountForOption(std::int64_t option_id) const;

    // The issue's counts, then up to `limit` of its ballots whose signature
    // sorts after `after` (empty: from the first), in signature byte order.
    // Ballots are handed to `each` one record reused, so no page is ever held
    // whole, and they are read a batch at a time, so no connection is held
    // while `each` waits on a slow client. The counts are those of the moment
    // the read began; ballots cast during a read may follow in it.
    // ErrRecordNotFound for no such issue; an error returned by a callback
    // ends the read and is returned.
    platform::Status ReadBallots(std::int64_t issue_id, std::span<const std::uint8_t> after,
                                 std::int64_t limit,
                                 const std::function<platform::Status(const BallotCounts&)>& counts,
                                 const std::function<platform::Status(const Ballot&)>& each) const;
};

}  // namespace data
