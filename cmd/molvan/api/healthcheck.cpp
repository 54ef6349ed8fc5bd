/*
 * Answers health checks through the shared writer and turns a failed write into a server error.
 */
#include "internal/common/healthcheck.hpp"

#include "cmd/molvan/api/api.hpp"

namespace api {

void Api::Healthcheck(ResponseWriter& w, Request& r) const {
    if (auto st = common::WriteHealthcheck(w, App.Config.Env, "1"); !st) {
        ServerErrorResponse(w, r, st.error());
    }
}

}  // namespace api
