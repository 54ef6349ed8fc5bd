#include "internal/data/votes.hpp"

#include <openssl/crypto.h>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"
#include "internal/crypto/seal.hpp"
#include "internal/data/db.hpp"
#include "platform/base/blocking.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;
namespace pg = platform::pg;

constexpr std::string_view kGetBlindSign = R"sql(
SELECT user_id, issue_id, created FROM blind_signs WHERE user_id = $1 AND issue_id = $2)sql";

constexpr std::string_view kSignedIssues = R"sql(
SELECT issue_id FROM blind_signs WHERE user_id = $1 AND issue_id = ANY($2::bigint[]))sql";

constexpr std::string_view kInsertBlindSign = R"sql(
INSERT INTO blind_signs (user_id, issue_id) VALUES ($1, $2) RETURNING created)sql";

// Under -unlinkable-votes: the day only (the column keeps its default), so
// the row's time does not pair it with a vote.
constexpr std::string_view kInsertBlindSignDay = R"sql(
INSERT INTO blind_signs (user_id, issue_id, created) VALUES ($1, $2, date_trunc('day', now()))
RETURNING created)sql";

constexpr std::string_view kGetIssuePrivateKey = R"sql(
SELECT rsa_private_pem FROM issues WHERE id = $1)sql";

// The option is checked to belong to the vote's issue in the insert itself:
// an option of another issue (or none) inserts no row, in one round trip.
constexpr std::string_view kInsertVote = R"sql(
INSERT INTO votes (option_id, nonce, signature)
SELECT id, $2, $3 FROM options WHERE id = $1 AND issue_id = $4
RETURNING id, created)sql";

// Under -unlinkable-votes: a random id and the day only, so neither the id
// nor the time tells the order of casting.
constexpr std::string_view kInsertVoteUnlinkable = R"sql(
INSERT INTO votes (id, option_id, nonce, signature, created)
SELECT $1, id, $3, $4, date_trunc('day', now()) FROM options WHERE id = $2 AND issue_id = $5
RETURNING id, created)sql";

constexpr std::string_view kVotePrimaryKey = "votes_pkey";
// A clash among 2^63 ids is rare; several in a row mean something else is wrong.
constexpr int kRandomIDAttempts = 8;

// The sum of the option's tallies, which the vote inserts keep (migration
// 0012): a view of a big issue reads a few rows, not its ballots.
constexpr std::string_view kCountVotesForOption = R"sql(
SELECT COALESCE(SUM(t.votes), 0)::bigint
FROM options o
LEFT JOIN vote_tallies t ON t.option_id = o.id
WHERE o.id = $1
GROUP BY o.id)sql";

constexpr std::string_view kVoteSignatureKey = "votes_signature_key";

// A uniformly random id in [1, 2^63 - 1].
Result<std::int64_t> randomID() {
    for (;;) {
        auto bytes = crypto::RandomBytes(8);
        if (!bytes) return bytes.error();
        std::uint64_t v = 0;
        for (std::uint8_t b : *bytes) v = v << 8 | b;
        v &= 0x7fff'ffff'ffff'ffffULL;
        if (v != 0) return static_cast<std::int64_t>(v);
    }
}

// The vote's signature is the issue key's on (issue, option, nonce), in the
// issue's own scheme.
bool verifies(const Issue& issue, const Vote& vote) {
    if (issue.Scheme == crypto::kSchemePSS384) {
        return crypto::VerifyPSS384(issue.N, issue.E, vote.Signature,
                                    crypto::VoteMessageBytes(issue.ID, vote.OptionID, vote.Nonce));
    }
    if (issue.Scheme != crypto::kSchemeRaw) return false;
    return crypto::VerifyRaw(issue.N, issue.E, vote.Signature,
                             crypto::VoteMessage(issue.ID, vote.OptionID, vote.Nonce));
}

}  // namespace

Result<data::BlindSign> BlindSignModel::Get(std::int64_t user_id, std::int64_t issue_id) const {
    auto row = DB->QueryRow(pg::Deadline::None(), kGetBlindSign, user_id, issue_id);
    if (!row) return db::notFoundOr(row.error());
    data::BlindSign bs;
    if (Status s = row->Scan(bs.UserID, bs.IssueID, bs.Created); !s) return s.error();
    return bs;
}

Result<std::vector<std::int64_t>> BlindSignModel::SignedIssues(
    std::int64_t user_id, std::span<const std::int64_t> issue_ids) const {
    std::vector<std::string> ids;
    ids.reserve(issue_ids.size());
    for (std::int64_t id : issue_ids) ids.push_back(std::to_string(id));
    auto rows = DB->Query(pg::Deadline::None(), kSignedIssues, user_id, ids);
    if (!rows) return rows.error();
    std::vector<std::int64_t> signed_ids;
    signed_ids.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = row.Scan(signed_ids.emplace_back()); !s) return s.error();
    }
    return signed_ids;
}

Status BlindSignModel::Insert(data::BlindSign& blind_sign) const {
    auto row =
        DB->QueryRow(pg::Deadline::None(), Unlinkable ? kInsertBlindSignDay : kInsertBlindSign,
                     blind_sign.UserID, blind_sign.IssueID);
    if (!row) {
        if (db::isUniqueViolation(row.error())) return ErrDuplicateBlindSign;
        return row.error();
    }
    return row->Scan(blind_sign.Created);
}

Result<std::vector<std::uint8_t>> BlindSignModel::BlindSign(
    std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote) const {
    if (issue_id < 1) return ErrRecordNotFound;
    auto row = DB->QueryRow(db::deadline3s(), kGetIssuePrivateKey, issue_id);
    if (!row) return db::notFoundOr(row.error());
    Issue issue;
    issue.ID = issue_id;
    if (Status s = row->Scan(issue.PrivatePem); !s) return s.error();
    return BlindSign(issue, blinded_vote);
}

Result<std::vector<std::uint8_t>> BlindSignModel::BlindSign(
    const Issue& issue, std::span<const std::uint8_t> blinded_vote) const {
    // All of it on the thread that signs, with that thread's own key object:
    // threads that share one key queue on its blinding lock (15 threads made
    // 24k signatures/s with one key, 40k with a key each), and parsing a key
    // is CPU work too.
    return platform::RunBlocking([&]() -> Result<std::vector<std::uint8_t>> {
        // The key of exactly the stored text: an edited issue signs with its new key.
        std::span<const std::uint8_t> pem = issue.PrivatePem;
        Result<crypto::Bytes> opened = crypto::Bytes{};
        if (crypto::IsSealed(pem)) {
            if (!Seal) {
                return platform::Error(
                    "the issue's private key is sealed, and the server runs without "
                    "-key-seal-file");
            }
            opened = Seal->Open(pem, crypto::IssueKeyAssociatedData(issue.ID));
            if (!opened) return opened.error().Wrap("open sealed private key");
            pem = *opened;
        }
        auto key = crypto::RSAPrivateKey::CachedPKCS1PEM(pem);
        OPENSSL_cleanse(opened->data(), opened->size());
        if (!key) return key.error().Wrap("parse private key");

        const auto m = crypto::StripLeadingZeros(blinded_vote);
        if (m.empty() || crypto::CompareUnsigned(m, key->Modulus()) >= 0) {
            return ErrInvalidBlindedVote;
        }
        return key->RawPrivate(m);
    });
}

Status VoteModel::Insert(Vote& vote, const Issue& issue) const {
    // The signature is tested before any statement: a forged vote costs no
    // database work.
    if (!verifies(issue, vote)) return ErrInvalidSignature;

    const pg::Deadline deadline = db::deadline3s();
    // One signature value, one stored form: a leading zero byte must not make
    // a second vote.
    const auto zeros = vote.Signature.size() - crypto::StripLeadingZeros(vote.Signature).size();
    vote.Signature.erase(vote.Signature.begin(),
                         vote.Signature.begin() + static_cast<std::ptrdiff_t>(zeros));

    if (!Unlinkable) {
        auto row = DB->QueryRow(deadline, kInsertVote, vote.OptionID, vote.Nonce, vote.Signature,
                                issue.ID);
        if (!row) {
            if (db::isUniqueViolation(row.error(), kVoteSignatureKey)) return ErrDuplicateVote;
            return db::notFoundOr(row.error());
        }
        return row->Scan(vote.ID, vote.Created);
    }
    for (int attempt = 1;; ++attempt) {
        auto id = randomID();
        if (!id) return id.error();
        auto row = DB->QueryRow(deadline, kInsertVoteUnlinkable, *id, vote.OptionID, vote.Nonce,
                                vote.Signature, issue.ID);
        if (row) return row->Scan(vote.ID, vote.Created);
        if (row.error().Is(pg::ErrNoRows)) return ErrRecordNotFound;
        if (db::isUniqueViolation(row.error(), kVoteSignatureKey)) return ErrDuplicateVote;
        if (!db::isUniqueViolation(row.error(), kVotePrimaryKey) || attempt == kRandomIDAttempts) {
            return row.error();
        }
    }
}

Result<std::int64_t> VoteModel::CountForOption(std::int64_t option_id) const {
    auto row = DB->QueryRow(db::deadline3s(), kCountVotesForOption, option_id);
    if (!row) return db::notFoundOr(row.error());
    return row->Get<std::int64_t>(0);
}

}  // namespace data
