#include "internal/data/votes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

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

// The issue with its private key, and the member's request recorded, in one
// statement. Each form is a text of its own (not a flag parameter), so each
// keeps its generic plan. A duplicate fails the whole statement (unique
// violation); an issue outside the voting period comes back without `created`.
constexpr std::string_view kRecordBlindSignHead = R"sql(
WITH i AS (
  SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created,
         version, scheme
  FROM issues WHERE id = $2),
b AS (
  INSERT INTO blind_signs (user_id, issue_id)sql";
constexpr std::string_view kRecordBlindSignNow = R"sql() SELECT $1, id FROM i)sql";
constexpr std::string_view kRecordBlindSignDay =
    R"sql(, created) SELECT $1, id, date_trunc('day', now()) FROM i)sql";
constexpr std::string_view kRecordBlindSignInPeriod =
    R"sql( WHERE start_time <= $3 AND $3 <= end_time)sql";
constexpr std::string_view kRecordBlindSignTail = R"sql(
  RETURNING created)
SELECT i.*, b.created FROM i LEFT JOIN b ON true)sql";

// The statement for -unlinkable-votes (`day`) and an enforced voting period.
const std::string& recordBlindSign(bool day, bool in_period) {
    static const auto texts = [] {
        std::array<std::string, 4> out;
        for (int form = 0; form < 4; ++form) {
            std::string& text = out[static_cast<std::size_t>(form)];
            text.append(kRecordBlindSignHead);
            text.append((form & 1) != 0 ? kRecordBlindSignDay : kRecordBlindSignNow);
            if ((form & 2) != 0) text.append(kRecordBlindSignInPeriod);
            text.append(kRecordBlindSignTail);
        }
        return out;
    }();
    return texts[static_cast<std::size_t>((day ? 1 : 0) | (in_period ? 2 : 0))];
}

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

// Both forms again for a vote checked against a key this thread knew (see
// KnownKeys): the statement also checks that the key is still the issue's
// and, in the "InPeriod" forms, that the moment (the last parameter) lies
// within the issue's voting period, so that the issue needs no read of its own.
constexpr std::string_view kInsertKnownVote = R"sql(
INSERT INTO votes (option_id, nonce, signature)
SELECT o.id, $2, $3 FROM options o JOIN issues i ON i.id = o.issue_id
WHERE o.id = $1 AND o.issue_id = $4 AND i.rsa_n = $5 AND i.rsa_e = $6
RETURNING id, created)sql";
constexpr std::string_view kInsertKnownVoteInPeriod = R"sql(
INSERT INTO votes (option_id, nonce, signature)
SELECT o.id, $2, $3 FROM options o JOIN issues i ON i.id = o.issue_id
WHERE o.id = $1 AND o.issue_id = $4 AND i.rsa_n = $5 AND i.rsa_e = $6
  AND i.start_time <= $7 AND $7 <= i.end_time
RETURNING id, created)sql";
constexpr std::string_view kInsertKnownVoteUnlinkable = R"sql(
INSERT INTO votes (id, option_id, nonce, signature, created)
SELECT $1, o.id, $3, $4, date_trunc('day', now()) FROM options o JOIN issues i ON i.id = o.issue_id
WHERE o.id = $2 AND o.issue_id = $5 AND i.rsa_n = $6 AND i.rsa_e = $7
RETURNING id, created)sql";
constexpr std::string_view kInsertKnownVoteUnlinkableInPeriod = R"sql(
INSERT INTO votes (id, option_id, nonce, signature, created)
SELECT $1, o.id, $3, $4, date_trunc('day', now()) FROM options o JOIN issues i ON i.id = o.issue_id
WHERE o.id = $2 AND o.issue_id = $5 AND i.rsa_n = $6 AND i.rsa_e = $7
  AND i.start_time <= $8 AND $8 <= i.end_time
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

// The public keys (id, n, e, scheme) of the issues this thread last checked
// votes for. A key never changes, so a vote for one of them needs no read of
// its issue; the insert still checks that the key is the stored one. Per
// thread, so no lock; entries are shared, since a coroutine of the same
// thread may replace one while another waits for its statement.
class KnownKeys {
  public:
    static constexpr std::size_t kKeys = 8;

    std::shared_ptr<const Issue> find(std::int64_t issue_id) {
        for (auto it = keys_.begin(); it != keys_.end(); ++it) {
            if ((*it)->ID == issue_id) {
                std::rotate(keys_.begin(), it, it + 1);  // the back is the least recently used
                return keys_.front();
            }
        }
        return nullptr;
    }

    void remember(const Issue& issue) {
        if (auto known = find(issue.ID);
            known && known->N == issue.N && known->E == issue.E && known->Scheme == issue.Scheme) {
            return;
        }
        std::erase_if(keys_, [&](const auto& k) { return k->ID == issue.ID; });
        if (keys_.size() == kKeys) keys_.pop_back();
        keys_.insert(keys_.begin(),
                     std::make_shared<const Issue>(Issue{
                         .ID = issue.ID, .N = issue.N, .E = issue.E, .Scheme = issue.Scheme}));
    }

  private:
    std::vector<std::shared_ptr<const Issue>> keys_;
};

KnownKeys& knownKeys() {
    thread_local KnownKeys keys;
    return keys;
}

// Stores a verified vote under its signature without leading zeros, with
// `sql` (sequence ids) or `unlinkable_sql` (random ids), whose parameters
// after the vote's own are `extra...`. No row: ErrRecordNotFound.
template <class... Extra>
Status storeVote(pg::Pool& db, bool unlinkable, Vote& vote, std::string_view sql,
                 std::string_view unlinkable_sql, const Extra&... extra) {
    const pg::Deadline deadline = db::deadline3s();
    // One signature value, one stored form: a leading zero byte must not make
    // a second vote.
    const auto zeros = vote.Signature.size() - crypto::StripLeadingZeros(vote.Signature).size();
    vote.Signature.erase(vote.Signature.begin(),
                         vote.Signature.begin() + static_cast<std::ptrdiff_t>(zeros));

    if (!unlinkable) {
        auto row = db.QueryRow(deadline, sql, vote.OptionID, vote.Nonce, vote.Signature, extra...);
        if (!row) {
            if (db::isUniqueViolation(row.error(), kVoteSignatureKey)) return ErrDuplicateVote;
            return db::notFoundOr(row.error());
        }
        return row->Scan(vote.ID, vote.Created);
    }
    for (int attempt = 1;; ++attempt) {
        auto id = randomID();
        if (!id) return id.error();
        auto row = db.QueryRow(deadline, unlinkable_sql, *id, vote.OptionID, vote.Nonce,
                               vote.Signature, extra...);
        if (row) return row->Scan(vote.ID, vote.Created);
        if (row.error().Is(pg::ErrNoRows)) return ErrRecordNotFound;
        if (db::isUniqueViolation(row.error(), kVoteSignatureKey)) return ErrDuplicateVote;
        if (!db::isUniqueViolation(row.error(), kVotePrimaryKey) || attempt == kRandomIDAttempts) {
            return row.error();
        }
    }
}

}  // namespace

Result<data::BlindSign> BlindSignModel::Get(std::int64_t user_id, std::int64_t issue_id) const {
    auto row = DB->QueryRow(pg::Deadline::None(), kGetBlindSign, user_id, issue_id);
    if (!row) return db::notFoundOr(row.error());
    data::BlindSign bs;
    if (Status s = row->Scan(bs.UserID, bs.IssueID, bs.Created); !s) return s.error();
    return bs;
}

// Returns those of the given issues for which the user has a blind_signs row, in no fixed order.
// An id given twice comes back once, and an empty list yields an empty result.
Result<std::vector<std::int64_t>> BlindSignModel::SignedIssues(
    std::int64_t user_id, std::span<const std::int64_t> issue_ids) const {
    std::vector<std::string> ids;
    ids.reserve(issue_ids.size());
    // The ids are sent as an array of texts, which the statement casts to bigint[].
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

Result<Issue> BlindSignModel::Record(data::BlindSign& blind_sign,
                                     std::optional<platform::Time> open_at) const {
    if (blind_sign.IssueID < 1) return ErrRecordNotFound;
    const std::string& sql = recordBlindSign(Unlinkable, open_at.has_value());
    auto row = open_at
                   ? DB->QueryRow(pg::Deadline::None(), sql, blind_sign.UserID, blind_sign.IssueID,
                                  *open_at)
                   : DB->QueryRow(pg::Deadline::None(), sql, blind_sign.UserID, blind_sign.IssueID);
    if (!row) {
        if (db::isUniqueViolation(row.error())) return ErrDuplicateBlindSign;
        return db::notFoundOr(row.error());
    }
    Issue issue;
    if (Status s = ScanIssue(row->row(), 0, issue); !s) return s.error();
    std::optional<platform::Time> created;
    if (Status s = row->row().Read(11, created); !s) return s.error();
    if (!created) return ErrOutsideVotingPeriod;
    blind_sign.Created = *created;
    return issue;
}

Result<std::vector<std::uint8_t>> BlindSignModel::BlindSign(
    std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote) const {
    if (issue_id < 1) return ErrRecordNotFound;
    auto row = DB->QueryRow(db::deadline3s(), kGetIssuePrivateKey, issue_id);
    if (!row) return db::notFoundOr(row.error());
    // Only the id and the key text are filled; the overload called below reads nothing but
    // PrivatePem.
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
    knownKeys().remember(issue);
    return storeVote(*DB, Unlinkable, vote, kInsertVote, kInsertVoteUnlinkable, issue.ID);
}

std::optional<Status> VoteModel::InsertKnown(Vote& vote, std::int64_t issue_id,
                                             std::optional<platform::Time> open_at) const {
    const std::shared_ptr<const Issue> key = knownKeys().find(issue_id);
    if (!key || !verifies(*key, vote)) return std::nullopt;
    Status stored =
        open_at ? storeVote(*DB, Unlinkable, vote, kInsertKnownVoteInPeriod,
                            kInsertKnownVoteUnlinkableInPeriod, issue_id, key->N, key->E, *open_at)
                : storeVote(*DB, Unlinkable, vote, kInsertKnownVote, kInsertKnownVoteUnlinkable,
                            issue_id, key->N, key->E);
    if (!stored && stored.error().Is(ErrRecordNotFound)) return std::nullopt;
    return stored;
}

Result<std::int64_t> VoteModel::CountForOption(std::int64_t option_id) const {
    auto row = DB->QueryRow(db::deadline3s(), kCountVotesForOption, option_id);
    if (!row) return db::notFoundOr(row.error());
    return row->Get<std::int64_t>(0);
}

}  // namespace data
