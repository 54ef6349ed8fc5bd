/*
 * Writes the program's JSON answers, for errors and for successes, through common::WriteJSON.
 */
#include "cmd/api/application.hpp"

namespace apiserver {

platform::Status writeError(ResponseWriter& w, const common::ErrorAnswer& answer) {
    namespace json = platform::json;
    // Field details win over the message when both are present.
    common::Envelope env{{"error", answer.details != nullptr ? json::Any::Ref(*answer.details)
                                                             : json::Any(answer.message)}};
    return common::WriteJSON(w, answer.status, env);
}

void Application::writeJSON(ResponseWriter& w, Request& r, int status, const common::Envelope& env,
                            const platform::http::Header* headers) const {
    if (auto st = common::WriteJSON(w, status, env, headers); !st) {
        // The error answer goes through writeError, not back through this method, so a failed
        // write cannot loop.
        serverErrorResponse(w, r, st.error());
    }
}

}  // namespace apiserver
