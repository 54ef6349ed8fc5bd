/*
 * Gives the API's error answers their JSON shape: the Api constructor hands the logger and
 * writeError to ErrorResponses, which passes each answer through writeError.
 */
#include <string>

#include "cmd/molvan/api/api.hpp"

namespace api {

namespace {

struct ApiError {
    int code = 0;
    std::string_view message;
    const common::ValidationError::Messages* details = nullptr;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("code", &ApiError::code, json::kOmitEmpty),
                               json::Field("message", &ApiError::message),
                               json::Field("details", &ApiError::details, json::kOmitEmpty));
    }
};

// {"error": {"code": ..., "message": ..., "details": ...}}
platform::Status writeError(ResponseWriter& w, const common::ErrorAnswer& answer) {
    // `env` refers to `body`, so `body` must stay alive until WriteJSON has returned.
    ApiError body{answer.code, answer.message, answer.details};
    common::Envelope env{{"error", platform::json::Any::Ref(body)}};
    return common::WriteJSON(w, answer.status, env);
}

}  // namespace

Api::Api(const app::Application& app) : ErrorResponses(*app.Logger, writeError), App(app) {}

}  // namespace api
