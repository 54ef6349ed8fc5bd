// The ballot box: an issue's votes in signature order, read through a cursor.
#include <string_view>

#include "internal/data/db.hpp"
#include "internal/data/votes.hpp"

namespace data {

namespace {

using platform::Status;
namespace pg = platform::pg;

// One snapshot for counts and ballots: the box must add up as it was.
constexpr std::string_view kSnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

constexpr std::string_view kBallotCounts = R"sql(
SELECT i.rsa_n, i.rsa_e,
       (SELECT COUNT(*) FROM blind_signs b WHERE b.issue_id = i.id) + i.blind_signs_removed,
       (SELECT COUNT(*) FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = i.id)
FROM issues i
WHERE i.id = $1)sql";

// Signature order, never id or time: the box must not tell the order of casting.
constexpr std::string_view kDeclareBallots = R"sql(
DECLARE ballot_box NO SCROLL CURSOR FOR
SELECT v.option_id, v.nonce, v.signature
FROM votes v JOIN options o ON o.id = v.option_id
WHERE o.issue_id = $1 AND v.signature > $2
ORDER BY v.signature
LIMIT $3)sql";

// Small enough to stay in the caches, large enough that round trips do not count.
constexpr std::string_view kFetchBallots = "FETCH 512 FROM ballot_box";
constexpr int kFetchSize = 512;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bytea column in hex output form ("\x0a1b...") into `out`, reusing its room.
Status readBytea(const pg::Row& row, int col, std::vector<std::uint8_t>& out) {
    const std::string_view text = row.Text(col);
    if (row.IsNull(col) || text.size() < 2 || text.substr(0, 2) != "\\x" || text.size() % 2 != 0) {
        return platform::Error("ballots: unexpected bytea text in column " + std::to_string(col));
    }
    out.resize((text.size() - 2) / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(text[2 + 2 * i]);
        const int lo = hexDigit(text[3 + 2 * i]);
        if (hi < 0 || lo < 0) return platform::Error("ballots: bad hex digit in bytea text");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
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

    auto head = tx->QueryRow(kBallotCounts, issue_id);
    if (!head) return db::notFoundOr(head.error());
    BallotCounts c;
    if (auto st = head->Scan(c.N, c.E, c.SignaturesIssued, c.VotesCast); !st) return st;
    if (auto st = counts(c); !st) return st;

    if (auto st = tx->Exec(kDeclareBallots, issue_id, after, limit); !st) return st.error();
    Ballot ballot;
    for (;;) {
        auto batch = tx->Query(kFetchBallots);
        if (!batch) return batch.error();
        for (const pg::Row row : *batch) {
            if (auto st = row.Read(0, ballot.OptionID); !st) return st;
            if (auto st = readBytea(row, 1, ballot.Nonce); !st) return st;
            if (auto st = readBytea(row, 2, ballot.Signature); !st) return st;
            if (auto st = each(ballot); !st) return st;
        }
        if (batch->Size() < kFetchSize) break;
    }
    return tx->Commit();
}

}  // namespace data
