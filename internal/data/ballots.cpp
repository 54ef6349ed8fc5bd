// The ballot box: an issue's votes in signature order, streamed row by row.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/db.hpp"
#include "internal/data/votes.hpp"

namespace data {

namespace {

using platform::Status;
namespace pg = platform::pg;

// The head is one statement, so its counts agree with each other. The counts
// come from the counters the inserts keep (migration 0012), never from the
// ballots themselves.
constexpr std::string_view kBallotHead = R"sql(
SELECT i.rsa_n, i.rsa_e,
       (SELECT COALESCE(SUM(s.signs), 0) FROM sign_tallies s WHERE s.issue_id = i.id)
           + i.blind_signs_removed,
       (SELECT COALESCE(SUM(t.votes), 0)
          FROM options o JOIN vote_tallies t ON t.option_id = o.id
         WHERE o.issue_id = i.id),
       ARRAY(SELECT o.id::text FROM options o WHERE o.issue_id = i.id ORDER BY o.id)
FROM issues i
WHERE i.id = $1)sql";

// One option's ballots after a cursor, in signature order: a walk of the
// (option_id, signature) index and nothing else, whatever plan the server
// caches for it. The options of an issue are merged here, not in SQL, so that
// no plan can choose to sort a whole box.
constexpr std::string_view kOptionBallots = R"sql(
SELECT option_id, nonce, signature
FROM votes
WHERE option_id = $1 AND signature > $2
ORDER BY signature
LIMIT $3)sql";

// Ballots fetched per option and statement: large enough that a statement's
// round trip is small beside its rows, small enough that the connection goes
// back to the pool within milliseconds and the buffer stays under 2 MB.
constexpr std::int64_t kFetch = 4'096;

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

// One option's stream of ballots, fetched a batch at a time.
struct OptionCursor {
    std::int64_t OptionID = 0;
    pg::Rows Batch;
    int Next = 0;          // the next row of Batch
    bool Drained = false;  // no ballots after the batch
    std::vector<std::uint8_t> After;

    [[nodiscard]] bool Buffered() const { return Next < Batch.Size(); }

    Status Fetch(pg::Pool& db, std::int64_t want) {
        auto rows = db.Query(db::deadline3s(), kOptionBallots, OptionID, After, want);
        if (!rows) return rows.error();
        Batch = std::move(*rows);
        Next = 0;
        Drained = Batch.Size() < want;
        return {};
    }
};

}  // namespace

Status VoteModel::ReadBallots(std::int64_t issue_id, std::span<const std::uint8_t> after,
                              std::int64_t limit,
                              const std::function<Status(const BallotCounts&)>& counts,
                              const std::function<Status(const Ballot&)>& each) const {
    if (issue_id < 1) return ErrRecordNotFound;
    auto head = DB->QueryRow(db::deadline3s(), kBallotHead, issue_id);
    if (!head) return db::notFoundOr(head.error());
    BallotCounts c;
    std::vector<std::string> options;
    if (auto st = head->Scan(c.N, c.E, c.SignaturesIssued, c.VotesCast, options); !st) return st;
    if (auto st = counts(c); !st) return st;

    std::vector<OptionCursor> cursors(options.size());
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& id = options[i];
        if (std::from_chars(id.data(), id.data() + id.size(), cursors[i].OptionID).ec !=
            std::errc{}) {
            return platform::Error("ballots: bad option id " + id);
        }
        cursors[i].After.assign(after.begin(), after.end());
    }
    // Each statement returns its connection before a ballot is handed on, so
    // a client that reads slowly holds no connection while it does.
    Ballot ballot;
    for (std::int64_t sent = 0; sent < limit; ++sent) {
        OptionCursor* least = nullptr;
        for (OptionCursor& cur : cursors) {
            if (!cur.Buffered() && !cur.Drained) {
                if (auto st = cur.Fetch(*DB, std::min(limit - sent, kFetch)); !st) return st;
            }
            if (!cur.Buffered()) continue;
            if (least == nullptr ||
                std::ranges::lexicographical_compare(cur.Batch[cur.Next].Text(2),
                                                     least->Batch[least->Next].Text(2))) {
                least = &cur;
            }
        }
        if (least == nullptr) break;
        const pg::Row r = least->Batch[least->Next++];
        if (auto st = r.Read(0, ballot.OptionID); !st) return st;
        if (auto st = readBytea(r, 1, ballot.Nonce); !st) return st;
        if (auto st = readBytea(r, 2, ballot.Signature); !st) return st;
        if (!least->Buffered()) least->After = ballot.Signature;
        if (auto st = each(ballot); !st) return st;
    }
    return {};
}

}  // namespace data
