// The public ballot box of an issue, for anyone who may read the issue.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/api/api.hpp"
#include "internal/validator/validator.hpp"

namespace api {

void Api::ReadIssueBallots(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    validator::Validator v;
    const app::BallotPage page = app::ReadBallotPage(platform::http::QueryValues(r.raw_query), v);
    if (!v.Valid()) return FailedValidationResponse(w, r, v.Errors);

    const auto written = app::WriteBallotBox(App, w, *id, page);
    if (written.Status) return;
    if (written.Started) return App.LogError(r, written.Status.error());
    if (written.Status.error().Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
    if (written.Status.error().Is(data::ErrResultsHidden)) return ResultsHiddenResponse(w, r);
    ServerErrorResponse(w, r, written.Status.error());
}

}  // namespace api
