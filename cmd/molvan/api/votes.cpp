// The anonymous vote: a member's blind signature, and votes without credentials.
#include <cstdint>
#include <utility>
#include <vector>

#include "cmd/molvan/api/api.hpp"
#include "cmd/molvan/app/voting.hpp"

namespace api {

namespace json = platform::json;

namespace {

// The one mapping from voting-service errors to answers.
void voteError(const Api& a, ResponseWriter& w, Request& r, const platform::Error& err) {
    // Each refusal a voter can cause has its own answer, so a client can tell a second vote from a
    // bad signature or a closed issue. Whatever is not listed counts as a fault and answers 500.
    if (err.Is(data::ErrRecordNotFound)) {
        a.NotFoundResponse(w, r);
    } else if (err.Is(data::ErrDuplicateBlindSign)) {
        a.AlreadyBlindSignedResponse(w, r);
    } else if (err.Is(data::ErrInvalidBlindedVote)) {
        a.BlindedVoteOutOfRangeResponse(w, r);
    } else if (err.Is(data::ErrInvalidSignature)) {
        a.InvalidSignatureResponse(w, r);
    } else if (err.Is(data::ErrDuplicateVote)) {
        a.AlreadyVotedResponse(w, r);
    } else if (err.Is(data::ErrOutsideVotingPeriod)) {
        a.OutsideVotingPeriodResponse(w, r);
    } else {
        a.ServerErrorResponse(w, r, err);
    }
}

}  // namespace

// The step that knows the member: entitlement is checked here, since Vote cannot do it. The
// service signs a blinded value, so the signature does not reveal which vote it will later
// accompany.
void Api::BlindSignIssueVote(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    app::BlindSignRequest input;
    if (auto st = App.ReadJSON(w, r, input); !st) return BadRequestResponse(w, r, st.error());
    auto may_vote = App.MayVote(GetUser(r));
    // Two different tests: the first is for a failed lookup (500), the second for a lookup that
    // said no (403).
    if (!may_vote) return ServerErrorResponse(w, r, may_vote.error());
    if (!*may_vote) return NotPermittedResponse(w, r);

    auto signed_vote = App.BlindSign(*id, input.blinded_vote, GetUser(r));
    if (!signed_vote) return voteError(*this, w, r, signed_vote.error());
    if (auto st = common::WriteJSON(w, 200, {{"signed", json::Any::Ref(*signed_vote)}}); !st) {
        ServerErrorResponse(w, r, st.error());
    }
}

// Never looks at the request's user: a vote carries no identity.
void Api::Vote(ResponseWriter& w, Request& r) const {
    app::VoteRequest input;
    if (auto st = App.ReadJSON(w, r, input); !st) return BadRequestResponse(w, r, st.error());

    // Issue and option come from the body, and the signature stands in for the member's
    // entitlement. Don't add the user to this call or to its errors, or the vote could be traced
    // back.
    if (auto st = App.CastVote(input.issue_id, input.option_id, std::move(input.nonce),
                               std::move(input.signature));
        !st) {
        return voteError(*this, w, r, st.error());
    }
    if (auto st = common::WriteJSON(w, 201, {{"message", "vote successfully cast"}}); !st) {
        ServerErrorResponse(w, r, st.error());
    }
}

}  // namespace api
