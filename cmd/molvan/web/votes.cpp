// The JSON exchanges of the issue page's script: the public key, the blind
// signature and the anonymous vote.
#include <cstdint>
#include <string>
#include <utility>

#include "cmd/molvan/app/voting.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/common/responses.hpp"

namespace web {

namespace json = platform::json;

namespace {

// Shared by signing and casting, so a member reads the same sentence whichever of the two steps
// falls outside the period.
constexpr std::string_view kOutsideVotingPeriod =
    "Die Abstimmung ist nicht offen: Stimmen werden nur zwischen Beginn und Ende angenommen.";

// For successes only: the status is fixed at 200, and a failed write is logged without trying a
// second answer.
void writeJSON(const Web& web, ResponseWriter& w, Request& r, const common::Envelope& env) {
    if (auto st = common::WriteJSON(w, 200, env); !st) web.App.LogError(r, st.error());
}

}  // namespace

void Web::jsonError(ResponseWriter& w, Request& r, int status, int code,
                    std::string message) const {
    common::Envelope inner;
    if (code != common::ErrCodeNone) inner.emplace("code", code);
    inner.emplace("message", std::move(message));
    if (auto st = common::WriteJSON(w, status, {{"error", std::move(inner)}}); !st) {
        App.LogError(r, st.error());
    }
}

// Has no sign-in check of its own. Its refusals go through textError and serverError rather than
// jsonError, so a script has to look at the status before it parses the body as JSON.
void Web::GetIssuePubKey(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    auto key = App.GetIssuePublicKey(*id);
    if (!key) {
        if (key.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, key.error());
    }
    // The key is a local that lives until this call returns, as a reference held by the envelope
    // needs.
    writeJSON(*this, w, r, {{"public_key", json::Any::Ref(*key)}});
}

// The same conditions as the API's guards of its signing route.
void Web::BlindSignIssue(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    // Comes before the activation check because getUser yields AnonymousUser for a visitor: they
    // get 401 and a prompt to sign in, not a 403 about an account they may not have.
    if (me.IsAnonymous())
        return jsonError(w, r, 401, common::ErrCodeAuthRequired, "authentication required");
    if (!me.Activated) {
        return jsonError(w, r, 403, common::ErrCodeInactiveAccount,
                         "your user account must be activated to access this resource");
    }
    if (!getPermissions(r).Include(data::PermissionIssuesRead)) {
        return jsonError(w, r, 403, common::ErrCodeNotPermitted,
                         "your user account doesn't have the necessary permissions to access "
                         "this resource");
    }
    // Two levels of failure: an error means the question could not be answered and gives 500,
    // while a false value is a real "no" and gives 403 below.
    auto may_vote = App.MayVote(me);
    if (!may_vote) return serverError(w, r, may_vote.error());
    if (!*may_vote) {
        // Carries the same code as the missing permission above, so only the message tells the two
        // refusals apart.
        return jsonError(w, r, 403, common::ErrCodeNotPermitted,
                         "Sie müssen zuerst als Mitglied bestätigt werden, um abzustimmen.");
    }
    // Read after the guards, so a visitor with a malformed id gets 401 and not 404.
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    app::BlindSignRequest input;
    if (auto st = App.ReadJSON(w, r, input); !st) {
        return jsonError(w, r, 400, common::ErrCodeNone, st.error().Message());
    }

    // The member is passed along here, unlike in VoteAction: a repeated request for a signature
    // comes back as ErrDuplicateBlindSign.
    auto signed_vote = App.BlindSign(*id, input.blinded_vote, me);
    if (!signed_vote) {
        const platform::Error& err = signed_vote.error();
        if (err.Is(data::ErrRecordNotFound)) return textError(w, 404);
        if (err.Is(data::ErrDuplicateBlindSign)) {
            return jsonError(w, r, 409, common::ErrCodeAlreadyBlindSigned,
                             "bereits eine Blindsignatur für diese Abstimmung angefordert");
        }
        if (err.Is(data::ErrOutsideVotingPeriod)) {
            return jsonError(w, r, 409, common::ErrCodeOutsideVotingPeriod,
                             std::string(kOutsideVotingPeriod));
        }
        if (err.Is(data::ErrInvalidBlindedVote)) {
            return jsonError(w, r, 422, common::ErrCodeBlindedVoteRange,
                             std::string(data::ErrInvalidBlindedVote.Text()));
        }
        // Errors not matched above end here: the detail goes to the log and the client sees only a
        // fixed text.
        App.LogError(r, err);
        return jsonError(w, r, 500, common::ErrCodeNone, "internal server error");
    }
    writeJSON(*this, w, r, {{"signed", json::Any::Ref(*signed_vote)}});
}

// Never looks at the request's user: a vote carries no identity.
void Web::VoteAction(ResponseWriter& w, Request& r) const {
    app::VoteRequest input;
    if (auto st = App.ReadJSON(w, r, input); !st) {
        return jsonError(w, r, 400, common::ErrCodeNone, st.error().Message());
    }
    // The nonce and signature are moved out, so input must not be read for them afterwards. No
    // user is passed; a bad signature comes back as an error.
    if (auto st = App.CastVote(input.issue_id, input.option_id, std::move(input.nonce),
                               std::move(input.signature));
        !st) {
        const platform::Error& err = st.error();
        // Unlike the 404 of BlindSignIssue, this one is a JSON error.
        if (err.Is(data::ErrRecordNotFound))
            return jsonError(w, r, 404, common::ErrCodeNone, "issue not found");
        if (err.Is(data::ErrInvalidSignature)) {
            return jsonError(w, r, 422, common::ErrCodeInvalidSignature,
                             std::string(data::ErrInvalidSignature.Text()));
        }
        // A repeated vote and a closed period both answer 409, so the script must tell them apart
        // by the code, not the status.
        if (err.Is(data::ErrDuplicateVote)) {
            return jsonError(w, r, 409, common::ErrCodeAlreadyVoted,
                             std::string(data::ErrDuplicateVote.Text()));
        }
        if (err.Is(data::ErrOutsideVotingPeriod)) {
            return jsonError(w, r, 409, common::ErrCodeOutsideVotingPeriod,
                             std::string(kOutsideVotingPeriod));
        }
        App.LogError(r, err);
        return jsonError(w, r, 500, common::ErrCodeNone, "internal server error");
    }
    writeJSON(*this, w, r, {{"message", "vote successfully cast"}});
}

}  // namespace web
