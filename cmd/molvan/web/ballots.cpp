// The issue's public ballot box for the page's script (ballot.js), to the
// same readers as the issue page itself; refusals in the script's JSON, an
// unknown issue as the text 404 of its sibling routes.
#include "cmd/molvan/app/ballots.hpp"

#include "cmd/molvan/web/web.hpp"
#include "internal/common/responses.hpp"

namespace web {

void Web::IssueBallots(ResponseWriter& w, Request& r) const {
    if (getUser(r).IsAnonymous()) {
        return jsonError(w, r, 401, common::ErrCodeAuthRequired, "authentication required");
    }
    const platform::Status st = app::ServeBallotBox(App, w, r);
    if (st) return;
    if (st.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
    if (st.error().As<common::ValidationError>() != nullptr) {
        return jsonError(w, r, 422, common::ErrCodeValidationFailed, "validation failed");
    }
    if (st.error().Is(data::ErrResultsHidden)) {
        return jsonError(w, r, 409, common::ErrCodeResultsHidden,
                         std::string(data::ErrResultsHidden.Text()));
    }
    serverError(w, r, st.error());
}

}  // namespace web
