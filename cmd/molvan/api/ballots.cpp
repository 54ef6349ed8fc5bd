// The public ballot box of an issue, for anyone who may read the issue.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/api/api.hpp"

namespace api {

void Api::ReadIssueBallots(ResponseWriter& w, Request& r) const {
    auto served = app::ServeBallotBox(App, w, r);
    if (served) return;
    const platform::Error& err = served.error();
    if (const auto* invalid = err.As<common::ValidationError>()) {
        return FailedValidationResponse(w, r, invalid->Errors);
    }
    if (err.Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
    if (err.Is(data::ErrResultsHidden)) return ResultsHiddenResponse(w, r);
    ServerErrorResponse(w, r, err);
}

}  // namespace api
