#pragma once
// The records that the issue services hand to the JSON API and the web pages.
// The operations themselves are members of Application (issues.cpp, voting.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/data/issues.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"

namespace app {

// An issue and whether the current member may still ask for its signature.
// Written flat: the issue's own keys, then can_vote.
struct IssueDetail : data::Issue {
    bool CanVote = false;

    static constexpr auto JsonFields() {
        return std::tuple_cat(data::Issue::JsonFields(), std::make_tuple(platform::json::Field(
                                                             "can_vote", &IssueDetail::CanVote)));
    }
};

// An option with the number of votes it holds at the moment of reading; no
// number (and no "vote_count" key) while the results are hidden.
struct OptionResult : data::Option {
    std::optional<std::int64_t> VoteCount;

    static constexpr auto JsonFields() {
        return std::tuple_cat(
            data::Option::JsonFields(),
            std::make_tuple(platform::json::Field("vote_count", &OptionResult::VoteCount,
                                                  platform::json::kOmitEmpty)));
    }
};

struct IssueWithOptions {
    IssueDetail Issue;
    std::vector<OptionResult> Options;  // ascending id
};

// The public half of an issue's key as clients get it: the modulus in
// lowercase hexadecimal, two digits per byte, and the exponent; the scheme
// only when it is not "raw" (clients that know only raw see today's answer).
struct PublicKey {
    std::string N;
    std::int64_t E = 0;
    std::string Scheme;  // empty for raw

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("n", &PublicKey::N), json::Field("e", &PublicKey::E),
                               json::Field("scheme", &PublicKey::Scheme, json::kOmitEmpty));
    }
};

// The changes of UpdateIssue; an absent value keeps the stored one.
using IssueChanges = data::IssueChanges;

struct CreatedIssue {
    data::Issue Issue;
    std::vector<data::Option> Options;  // in the order given
};

// A fresh issue key: 2048-bit modulus, exponent 65537, secure random source.
struct IssueKey {
    std::vector<std::uint8_t> N;  // big-endian, no leading zero bytes
    std::int64_t E = 0;
    std::string PrivatePem;  // "RSA PRIVATE KEY" block, PKCS #1
};
[[nodiscard]] platform::Result<IssueKey> generateIssueKey();

// Lowercase hexadecimal, two digits per byte, most significant first.
[[nodiscard]] std::string HexModulus(const std::vector<std::uint8_t>& n);

}  // namespace app
