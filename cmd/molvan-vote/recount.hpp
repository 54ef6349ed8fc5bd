#pragma once
// Recounting an issue from its public ballot box: every ballot's signature is
// checked against the issue's public key in the issue's scheme, each signature
// counts once, and the tally must match the server's counts.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "platform/json/types.hpp"

namespace vote {

// The server's count for one option, as the issue read answers it.
struct OptionCount {
    std::int64_t OptionID = 0;
    std::int64_t VoteCount = 0;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("option_id", &OptionCount::OptionID),
                               json::Field("vote_count", &OptionCount::VoteCount));
    }
};

struct BoxBallot {
    std::int64_t OptionID = 0;
    Bytes Nonce;
    Bytes Signature;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("option_id", &BoxBallot::OptionID),
                               json::Field("nonce", &BoxBallot::Nonce),
                               json::Field("signature", &BoxBallot::Signature));
    }
};

struct WireKey {
    std::string N;  // hexadecimal modulus, as the server publishes it
    std::int64_t E = 0;
    std::string Scheme;  // empty for raw
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("n", &WireKey::N), json::Field("e", &WireKey::E),
                               json::Field("scheme", &WireKey::Scheme, json::kOmitEmpty));
    }
};

// Everything a recount needs, gathered from the server or read from the file
// that `recount -save` writes: the whole ballot box with the public key and
// the server's counts.
struct SavedBox {
    std::int64_t IssueID = 0;
    WireKey PublicKey;
    std::string KeyFingerprint;
    std::int64_t SignaturesIssued = 0;
    std::int64_t VotesCast = 0;
    std::vector<OptionCount> VoteCounts;  // ascending option id
    std::vector<BoxBallot> Ballots;       // signature order

    // The file's first line: everything but the ballots.
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("issue_id", &SavedBox::IssueID),
                               json::Field("public_key", &SavedBox::PublicKey),
                               json::Field("key_fingerprint", &SavedBox::KeyFingerprint),
                               json::Field("signatures_issued", &SavedBox::SignaturesIssued),
                               json::Field("votes_cast", &SavedBox::VotesCast),
                               json::Field("vote_counts", &SavedBox::VoteCounts));
    }
};

// SHA-256 of the key's DER SubjectPublicKeyInfo, lowercase hex: the ballot
// box's "key_fingerprint". Written here from the DER rules, apart from the
// server's code, so that the two check each other.
[[nodiscard]] std::string KeyFingerprint(const PublicKey& key);

// Reads the issue's counts, its public key and every page of its ballot box
// (`page_size` ballots a request). The issue is read before and after the
// pages; a box that changed meanwhile (a vote still running) is an error.
[[nodiscard]] platform::Result<SavedBox> FetchBox(const Client& client, std::int64_t issue_id,
                                                  std::int64_t page_size = 100'000);
// A saved box is JSON Lines: the head (issue, key, fingerprint, counts) on
// the first line, then one ballot per line, so that lines are read on
// `threads` threads (0: every core), each taking `chunk_bytes` of the file
// at a time (0: 64 KiB).
[[nodiscard]] platform::Result<SavedBox> ReadBoxFile(const std::string& path, unsigned threads = 0,
                                                     size_t chunk_bytes = 0);
platform::Status WriteBoxFile(const SavedBox& box, const std::string& path);

struct RecountResult {
    std::map<std::int64_t, std::int64_t> Tally;  // option id -> valid ballots
    std::int64_t Ballots = 0;                    // in the box
    std::int64_t Valid = 0;
    // Each problem found, in ballot order; ballots are named by their place
    // in the box and the first bytes of their signature.
    std::vector<std::string> Problems;
    [[nodiscard]] bool Matches() const { return Problems.empty(); }
};

// Verifies every ballot on `threads` threads (0: every core) and compares the
// tally, the number of votes cast and of signatures issued.
[[nodiscard]] RecountResult Recount(const SavedBox& box, unsigned threads = 0);

struct RecountedFile {
    SavedBox Box;  // the head: each ballot is checked as it is read, none is kept
    RecountResult Result;
};
// ReadBoxFile and Recount in one pass over the ballots: what Recount finds,
// or ReadBoxFile's error.
[[nodiscard]] platform::Result<RecountedFile> RecountFile(const std::string& path,
                                                          unsigned threads = 0,
                                                          size_t chunk_bytes = 0);

// The tally beside the server's counts, one option per line.
[[nodiscard]] std::string TallyTable(const SavedBox& box, const RecountResult& result);

}  // namespace vote
