// The issue's public ballot box for the page's script (ballot.js), to the
// same readers as the issue page itself.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/web/web.hpp"
#include "internal/validator/validator.hpp"

namespace web {

void Web::IssueBallots(ResponseWriter& w, Request& r) const {
    if (getUser(r).IsAnonymous()) return textError(w, 401);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    validator::Validator v;
    const app::BallotPage page = app::ReadBallotPage(platform::http::QueryValues(r.raw_query), v);
    if (!v.Valid()) return textError(w, 422);

    const auto written = app::WriteBallotBox(App, w, *id, page);
    if (written.Status) return;
    if (written.Started) return App.LogError(r, written.Status.error());
    if (written.Status.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
    if (written.Status.error().Is(data::ErrResultsHidden)) return textError(w, 409);
    serverError(w, r, written.Status.error());
}

}  // namespace web
