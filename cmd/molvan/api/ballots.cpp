// The public ballot box of an issue, for anyone who may read the issue.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/api/api.hpp"
#include "internal/validator/validator.hpp"

namespace api {

void Api::ReadIssueBallots(ResponseWriter& w, Request& r) const {
    validator::Validator v;
    const app::BallotBoxAnswer answer = app::ServeBallotBox(App, w, r, v);
    switch (answer.Refusal) {
        case app::BallotBoxRefusal::kNone:
            return;
        case app::BallotBoxRefusal::kNotFound:
            return NotFoundResponse(w, r);
        case app::BallotBoxRefusal::kInvalidQuery:
            return FailedValidationResponse(w, r, v.Errors);
        case app::BallotBoxRefusal::kResultsHidden:
            return ResultsHiddenResponse(w, r);
        case app::BallotBoxRefusal::kFailed:
            return ServerErrorResponse(w, r, answer.Error);
    }
}

}  // namespace api
