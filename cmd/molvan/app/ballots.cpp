/*
 * Streams one page of an issue's ballots as JSON while the rows are read. ServeBallotBox parses
 * the id and the page, then WriteBallotBox passes two callbacks to ReadBallots: one opens the
 * document, the other adds a ballot per row. Text gathers in a StreamWriter and leaves in chunks.
 * Status 200 goes out with the first chunk; until then the read can be repeated on the primary or
 * the error returned to the caller.
 */
#include "cmd/molvan/app/ballots.hpp"

#include <optional>
#include <string_view>

#include "cmd/molvan/app/application.hpp"
#include "internal/crypto/rsa.hpp"
#include "internal/validator/validator.hpp"
#include "platform/json/stream.hpp"

namespace app {

namespace {

namespace json = platform::json;
using platform::Status;

// Text handed to the connection at a time.
constexpr size_t kChunk = 32 * 1024;
// Signatures are below a 2048-bit modulus; room for larger keys all the same.
constexpr size_t kMaxCursorDigits = 2 * 512;

// Tells a lost client apart from a failed read. WriteBallotBox turns it into an ok status, so
// callers do not see it.
const platform::ErrorKind kErrClientGone{"ballots: the client stopped reading"};

// Turns pairs of hex digits of either case into bytes: "0aF3" gives 0x0a, 0xf3. Empty text
// succeeds with no bytes, which means from the first ballot. After a bad digit `out` is left
// partly filled, so use it only when the result is true.
bool parseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked before the resize, so the length of the query value cannot drive the allocation.
    if (text.size() % 2 != 0 || text.size() > kMaxCursorDigits) return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

// Returns a page even when rules are broken; the caller must look at `v` before using it.
BallotPage ReadBallotPage(const platform::http::Values& qs, validator::Validator& v) {
    BallotPage page;
    page.PageSize = common::ReadInt(qs, "page_size", kDefaultBallotPageSize, v);
    v.Check(page.PageSize > 0, "page_size", "must be greater than zero");
    v.Check(page.PageSize <= kMaxBallotPageSize, "page_size", "must be a maximum of 100000");
    v.Check(parseHex(common::ReadString(qs, "after", ""), page.After), "after",
            "must be a signature in hexadecimal");
    return page;
}

BallotBoxWrite WriteBallotBox(const Application& app, platform::http::ResponseWriter& w,
                              std::int64_t issue_id, const BallotPage& page) {
    if (app.Config.HideResultsUntilEnd) {  // a read of its own only under the setting
        // Read from the primary, so that a lagging replica cannot supply an outdated end time.
        auto issue = app.Models.Issues.Get(issue_id);
        if (!issue) return {issue.error(), false};
        if (app.ResultsHidden(*issue)) return {data::ErrResultsHidden, false};
    }
    // Optional so that each read attempt can start with a fresh writer.
    std::optional<json::StreamWriter> out;
    bool started = false;
    auto send = [&](std::string_view text) -> Status {
        if (!started) {
            w.Headers().Set("Content-Type", "application/json");
            w.WriteHeader(200);
            started = true;
        }
        if (!w.Write(text)) return kErrClientGone;
        return {};
    };

    std::int64_t written = 0;
    bool more = false;
    std::vector<std::uint8_t> last;
    // Has to run before the first ballot, because it opens the array that the ballots go into.
    auto head = [&](const data::BallotCounts& c) -> Status {
        auto fingerprint = crypto::PublicKeyFingerprint(c.N, c.E);
        if (!fingerprint) return fingerprint.error();
        out->Open('{');
        out->Key("ballot_box");
        out->Value(BallotBoxHead{
            .IssueID = issue_id,
            .KeyFingerprint =
                HexModulus(std::vector<std::uint8_t>(fingerprint->begin(), fingerprint->end())),
            .SignaturesIssued = c.SignaturesIssued,
            .VotesCast = c.VotesCast,
        });
        out->Key("ballots");
        out->Open('[');
        return {};
    };
    // One row more than the page is read: it tells whether another page follows.
    auto each = [&](const data::Ballot& ballot) -> Status {
        // With page_size 2 and three rows, the third only sets `more`. `last` keeps the second
        // ballot's signature, and the next page starts after it.
        if (written == page.PageSize) {
            more = true;
            return {};
        }
        out->Value(ballot);
        ++written;
        last.assign(ballot.Signature.begin(), ballot.Signature.end());
        // A page whose text stays under 32 KiB is sent only at the end, so an error while reading
        // it can still get a proper status.
        return out->Pending().size() >= kChunk ? send(out->Take()) : Status{};
    };
    auto read = [&](const data::Models& models) {
        // A failed first attempt may have left a head and some ballots behind; all of it is reset
        // so that the second read does not repeat them.
        out.emplace(json::Indent::kTabs);
        written = 0;
        more = false;
        last.clear();
        return models.Votes.ReadBallots(issue_id, page.After, page.PageSize + 1, head, each);
    };
    const data::Models& reads = app.LaggingReads();
    Status st = read(reads);
    // Nothing sent yet: the primary can still answer in full.
    if (!st && !started && app.ReadAgainOnPrimary(reads)) st = read(app.Models);
    if (!st) {
        // Nobody is left to tell.
        if (st.error().Is(kErrClientGone)) return {{}, true};
        return {std::move(st), started};
    }
    // Closes the array of ballots; the later Close ends the whole document. The cursor comes after
    // the ballots because it is known only once the rows are read.
    out->Close();
    out->Key("next_after");
    if (more) {
        out->Value(HexModulus(last));
    } else {
        out->Value(nullptr);
    }
    out->Close();
    // The result is ok even if this send fails, since that only means the client has gone.
    if (auto sent = send(out->Take()); sent) (void)send("\n");
    return {{}, true};
}

platform::Status ServeBallotBox(const Application& app, platform::http::ResponseWriter& w,
                                const platform::http::Request& r) {
    auto id = common::ReadIDParam(r);
    if (!id) return data::ErrRecordNotFound;
    validator::Validator v;
    const BallotPage page = ReadBallotPage(platform::http::QueryValues(r.raw_query), v);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    const BallotBoxWrite written = WriteBallotBox(app, w, *id, page);
    if (written.Status || !written.Started) return written.Status;
    app.LogError(r, written.Status.error());
    return {};
}

}  // namespace app
