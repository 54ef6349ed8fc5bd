#pragma once
// The public ballot box of an issue: its key fingerprint, counts and ballots,
// written as one JSON answer that streams while the database is read. Shared
// by the JSON API and the web page's script.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/url.hpp"
#include "platform/json/types.hpp"

namespace validator {
struct Validator;
}

namespace app {

struct Application;

// The head of the answer; "signatures_issued" is the check on the key holder.
struct BallotBoxHead {
    std::int64_t IssueID = 0;
    std::string KeyFingerprint;  // SHA-256 of the DER public key, lowercase hex
    std::int64_t SignaturesIssued = 0;
    std::int64_t VotesCast = 0;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("issue_id", &BallotBoxHead::IssueID),
                               json::Field("key_fingerprint", &BallotBoxHead::KeyFingerprint),
                               json::Field("signatures_issued", &BallotBoxHead::SignaturesIssued),
                               json::Field("votes_cast", &BallotBoxHead::VotesCast));
    }
};

// Which ballots a request asks for: those after the cursor, at most PageSize.
struct BallotPage {
    std::vector<std::uint8_t> After;  // a signature; empty: from the first ballot
    std::int64_t PageSize = 0;
};
// Streamed, a page costs the server no memory and holds no database connection
// while it is written; the limit bounds one answer's length.
inline constexpr std::int64_t kDefaultBallotPageSize = 1'000;
inline constexpr std::int64_t kMaxBallotPageSize = 100'000;

// The query values "after" (hexadecimal signature) and "page_size"; broken
// rules go to `v`.
BallotPage ReadBallotPage(const platform::http::Values& qs, validator::Validator& v);

// Writes status 200 and the ballot box page as JSON, tab-indented:
//   {"ballot_box": {head}, "ballots": [{option_id, nonce, signature}...],
//    "next_after": hex signature of the page's last ballot, or null at the end}
// An error before the first byte went out (ErrRecordNotFound among them) is
// returned with `started` false, for the caller to answer. Once started the
// answer cannot change its status: a later error is returned with `started`
// true and the body ends unfinished, which no JSON reader accepts.
struct BallotBoxWrite {
    platform::Status Status;
    bool Started = false;
};
BallotBoxWrite WriteBallotBox(const Application& app, platform::http::ResponseWriter& w,
                              std::int64_t issue_id, const BallotPage& page);

// The whole reading of a ballot-box request, for the API and the web alike:
// the path's id, the query's page, then the box. A refusal before the first
// byte is returned for the caller to answer in its own language:
// ErrRecordNotFound (a bad id or no such issue), a common::ValidationError
// (broken query rules), ErrResultsHidden, or any other failure. A failure
// once the answer has started is logged here, and the result is ok.
platform::Status ServeBallotBox(const Application& app, platform::http::ResponseWriter& w,
                                const platform::http::Request& r);

}  // namespace app
