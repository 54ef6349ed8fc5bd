// The ballot box: an issue's votes in signature order, streamed row by row.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/db.hpp"
#include "internal/data/votes.hpp"

namespace data {

namespace {

using platform::Result;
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
// back to the pool within milliseconds and a decoded batch stays under 2 MB.
constexpr std::int64_t kFetch = 4'096;

// One option's stream of ballots, fetched a batch at a time on threads of
// their own, up to kAhead batches ahead of the writer. A fetch starts the next
// one as soon as its rows are in (the cursor is its last signature) and only
// then decodes them, so the database works on the next batch while this one
// is decoded and the previous one written; the options run side by side.
class OptionCursor {
  public:
    OptionCursor(std::shared_ptr<pg::Pool> db, std::int64_t option_id,
                 std::span<const std::uint8_t> after, std::int64_t limit)
        : shared_(std::make_shared<Shared>()) {
        shared_->db = std::move(db);
        shared_->option_id = option_id;
        shared_->limit = limit;
        shared_->want = std::min(limit, kFetch);
        pending_ = start(shared_, std::vector<std::uint8_t>(after.begin(), after.end()), 0, 0);
    }
    OptionCursor(OptionCursor&&) = default;
    OptionCursor& operator=(OptionCursor&&) = delete;
    OptionCursor(const OptionCursor&) = delete;
    OptionCursor& operator=(const OptionCursor&) = delete;
    ~OptionCursor() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mu);
            shared_->stopped = true;
        }
        shared_->cv.notify_all();
    }

    // The option's next ballot, taking the next batch when this one is used
    // up; nullptr after its last.
    Result<const Ballot*> Peek() {
        if (next_ < batch_.size()) return &batch_[next_];
        if (!pending_.valid()) return nullptr;
        Fetched got = pending_.get();
        {
            std::lock_guard lock(shared_->mu);
            ++shared_->taken;
        }
        shared_->cv.notify_all();
        if (!got.Batch) return got.Batch.error();
        batch_ = std::move(*got.Batch);
        next_ = 0;
        pending_ = got.Next ? std::move(*got.Next) : std::future<Fetched>{};
        if (batch_.empty()) return nullptr;
        return &batch_[0];
    }
    void Pop() { ++next_; }

  private:
    static constexpr std::int64_t kAhead = 2;

    struct Shared {
        std::shared_ptr<pg::Pool> db;
        std::int64_t option_id = 0;
        std::int64_t limit = 0;
        std::int64_t want = 0;
        std::mutex mu;
        std::condition_variable cv;
        std::int64_t taken = 0;  // batches the writer has taken
        bool stopped = false;
    };
    struct Fetched {
        Result<std::vector<Ballot>> Batch;
        // The batch after, already under way; null after the last batch.
        std::unique_ptr<std::future<Fetched>> Next;
    };

    // Batch `index`, which starts after `fetched` ballots of the option.
    static std::future<Fetched> start(std::shared_ptr<Shared> sh, std::vector<std::uint8_t> after,
                                      std::int64_t index, std::int64_t fetched) {
        return std::async(
            std::launch::async,
            [sh = std::move(sh), after = std::move(after), index, fetched]() mutable -> Fetched {
                {
                    std::unique_lock lock(sh->mu);
                    sh->cv.wait(lock, [&] { return sh->stopped || index - sh->taken < kAhead; });
                    if (sh->stopped) return {std::vector<Ballot>{}, nullptr};
                }
                // Binary: the signatures and nonces come as bytes, not hex.
                auto rows = sh->db->QueryBinary(db::deadline3s(), kOptionBallots, sh->option_id,
                                                after, sh->want);
                if (!rows) return {rows.error(), {}};
                Fetched out{std::vector<Ballot>{}, {}};
                const std::int64_t got = rows->Size();
                if (got == sh->want && fetched + got < sh->limit) {
                    std::vector<std::uint8_t> last;
                    if (auto st = (*rows)[rows->Size() - 1].Read(2, last); !st) {
                        return {st.error(), nullptr};
                    }
                    out.Next = std::make_unique<std::future<Fetched>>(
                        start(sh, std::move(last), index + 1, fetched + got));
                }
                out.Batch = decode(*rows);
                return out;
            });
    }
    static Result<std::vector<Ballot>> decode(const pg::Rows& rows) {
        std::vector<Ballot> out(static_cast<size_t>(rows.Size()));
        for (int i = 0; i < rows.Size(); ++i) {
            const pg::Row r = rows[i];
            Ballot& b = out[static_cast<size_t>(i)];
            if (auto st = r.Read(0, b.OptionID); !st) return st.error();
            if (auto st = r.Read(1, b.Nonce); !st) return st.error();
            if (auto st = r.Read(2, b.Signature); !st) return st.error();
        }
        return out;
    }

    std::shared_ptr<Shared> shared_;
    std::vector<Ballot> batch_;
    size_t next_ = 0;
    std::future<Fetched> pending_;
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
    if (limit <= 0) return {};

    std::vector<OptionCursor> cursors;
    cursors.reserve(options.size());
    for (const std::string& id : options) {
        std::int64_t option_id = 0;
        if (std::from_chars(id.data(), id.data() + id.size(), option_id).ec != std::errc{}) {
            return platform::Error("ballots: bad option id " + id);
        }
        cursors.emplace_back(DB, option_id, after, limit);
    }
    // Every statement has returned its connection before its ballots are
    // handed on, so a client that reads slowly holds no connection meanwhile.
    for (std::int64_t sent = 0; sent < limit; ++sent) {
        OptionCursor* least = nullptr;
        const Ballot* least_ballot = nullptr;
        for (OptionCursor& cur : cursors) {
            auto head = cur.Peek();
            if (!head) return head.error();
            if (*head == nullptr) continue;
            if (least == nullptr ||
                std::ranges::lexicographical_compare((*head)->Signature, least_ballot->Signature)) {
                least = &cur;
                least_ballot = *head;
            }
        }
        if (least == nullptr) break;
        if (auto st = each(*least_ballot); !st) return st;
        least->Pop();
    }
    return {};
}

}  // namespace data
