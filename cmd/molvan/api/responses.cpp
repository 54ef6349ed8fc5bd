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
    ApiError body{answer.code, answer.message, answer.details};
    common::Envelope env{{"error", platform::json::Any::Ref(body)}};
    return common::WriteJSON(w, answer.status, env);
}

}  // namespace

Api::Api(const app::Application& app) : ErrorResponses(*app.Logger, writeError), App(app) {}

void Api::AlreadyVotedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeAlreadyVoted, "your user account already voted for this issue");
}

void Api::OutsideVotingPeriodResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeOutsideVotingPeriod,
                  std::string(data::ErrOutsideVotingPeriod.Text()));
}

void Api::ResultsHiddenResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeResultsHidden, std::string(data::ErrResultsHidden.Text()));
}

void Api::AlreadyBlindSignedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeAlreadyBlindSigned,
                  "already requested a blind signature for this issue");
}

void Api::BlindedVoteOutOfRangeResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 422, ErrCodeBlindedVoteRange, "blinded_vote is out of valid range");
}

void Api::InvalidSignatureResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 422, ErrCodeInvalidSignature, "invalid signature");
}

}  // namespace api
