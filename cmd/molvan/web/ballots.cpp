// The issue's public ballot box for the page's script (ballot.js), to the
// same readers as the issue page itself.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/web/web.hpp"
#include "internal/common/responses.hpp"
#include "internal/validator/validator.hpp"

namespace web {

void Web::IssueBallots(ResponseWriter& w, Request& r) const {
    if (getUser(r).IsAnonymous()) {
        return jsonError(w, r, 401, common::ErrCodeAuthRequired, "authentication required");
    }
    validator::Validator v;
    const app::BallotBoxAnswer answer = app::ServeBallotBox(App, w, r, v);
    switch (answer.Refusal) {
        case app::BallotBoxRefusal::kNone:
            return;
        case app::BallotBoxRefusal::kNotFound:
            return textError(w, 404);
        case app::BallotBoxRefusal::kInvalidQuery:
            return jsonError(w, r, 422, common::ErrCodeValidationFailed, "validation failed");
        case app::BallotBoxRefusal::kResultsHidden:
            return jsonError(w, r, 409, common::ErrCodeResultsHidden,
                             std::string(data::ErrResultsHidden.Text()));
        case app::BallotBoxRefusal::kFailed:
            return serverError(w, r, answer.Error);
    }
}

}  // namespace web
