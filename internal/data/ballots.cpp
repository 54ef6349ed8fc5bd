// The ballot box: an issue's votes in signature order, streamed row by row.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/db.hpp"
#include "internal/data/votes.hpp"

namespace data {

namespace {

using platform::Status;
namespace pg = platform::pg;

// One snapshot for counts and ballots: the box must add up as it was.
constexpr std::string_view kSnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// The option ids go back in as values: the planner estimates a list it can
// see, and a join would hide how much of the table the issue holds.
constexpr std::string_view kBallotHead = R"sql(
SELECT i.rsa_n, i.rsa_e,
       (SELECT COUNT(*) FROM blind_signs b WHERE b.issue_id = i.id) + i.blind_signs_removed,
       ARRAY(SELECT o.id::text FROM options o WHERE o.issue_id = i.id ORDER BY o.id)
FROM issues i
WHERE i.id = $1)sql";

constexpr std::string_view kCountVotes = R"sql(
SELECT COUNT(*) FROM votes WHERE option_id = ANY($1::text[]::bigint[]))sql";

// The rows are cached: with the default cost of a random page the planner
// sorts the rest of the box for every page instead of walking the signature
// index for just the page.
constexpr std::string_view kCachedPages = "SET LOCAL random_page_cost = 1.1";

// Signature order, never id or time: the box must not tell the order of casting.
constexpr std::string_view kBallots = R"sql(
SELECT option_id, nonce, signature
FROM votes
WHERE option_id = ANY($1::text[]::bigint[]) AND signature > $2
ORDER BY signature
LIMIT $3)sql";

// Hex digit values; 0xff for anything else.
constexpr auto kHexValue = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<std::uint8_t>(10 + i);
        t['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return t;
}();

// A bytea column in hex output form ("\x0a1b...") into `out`, reusing its
// room: the box decodes two of them per ballot, so this is its hot loop.
Status readBytea(const pg::Row& row, int col, std::vector<std::uint8_t>& out) {
    const std::string_view text = row.Text(col);
    if (row.IsNull(col) || text.size() < 2 || text.substr(0, 2) != "\\x" || text.size() % 2 != 0) {
        return platform::Error("ballots: unexpected bytea text in column " + std::to_string(col));
    }
    out.resize((text.size() - 2) / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data()) + 2;
    std::uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t hi = kHexValue[in[2 * i]];
        const std::uint8_t lo = kHexValue[in[2 * i + 1]];
        bad |= hi | lo;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if ((bad & 0xf0) != 0) return platform::Error("ballots: bad hex digit in bytea text");
    return {};
}

}  // namespace

Status VoteModel::ReadBallots(std::int64_t issue_id, std::span<const std::uint8_t> after,
                              std::int64_t limit, pg::Deadline deadline,
                              const std::function<Status(const BallotCounts&)>& counts,
                              const std::function<Status(const Ballot&)>& each) const {
    if (issue_id < 1) return ErrRecordNotFound;
    auto tx = DB->Begin(deadline);
    if (!tx) return tx.error();
    if (auto st = tx->Exec(kSnapshot); !st) return st.error();

    auto head = tx->QueryRow(kBallotHead, issue_id);
    if (!head) return db::notFoundOr(head.error());
    BallotCounts c;
    std::vector<std::string> options;
    if (auto st = head->Scan(c.N, c.E, c.SignaturesIssued, options); !st) return st;
    auto votes = tx->QueryRow(kCountVotes, options);
    if (!votes) return votes.error();
    if (auto st = votes->Scan(c.VotesCast); !st) return st;
    if (auto st = counts(c); !st) return st;

    if (auto st = tx->Exec(kCachedPages); !st) return st.error();
    Ballot ballot;
    auto row = [&](const pg::Row& r) -> Status {
        if (auto st = r.Read(0, ballot.OptionID); !st) return st;
        if (auto st = readBytea(r, 1, ballot.Nonce); !st) return st;
        if (auto st = readBytea(r, 2, ballot.Signature); !st) return st;
        return each(ballot);
    };
    if (auto st = tx->QueryEach(kBallots, row, options, after, limit); !st) return st;
    return tx->Commit();
}

}  // namespace data
