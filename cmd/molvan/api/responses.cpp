#include <string>

#include "cmd/molvan/api/api.hpp"

namespace api {

namespace {

struct apiError {
    int code = 0;
    std::string message;
    const common::ValidationError::Messages* details = nullptr;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("code", &apiError::code, json::kOmitEmpty),
                               json::Field("message", &apiError::message),
                               json::Field("details", &apiError::details, json::kOmitEmpty));
    }
};

}  // namespace

void Api::errorResponse(ResponseWriter& w, Request& r, int status, ErrorCode code,
                        std::string message,
                        const common::ValidationError::Messages* details) const {
    apiError body{code, std::move(message), details};
    common::Envelope env{{"error", platform::json::Any::Ref(body)}};
    if (auto st = common::WriteJSON(w, status, env); !st) {
        App.LogError(r, st.error());
        w.WriteHeader(500);
    }
}

void Api::ServerErrorResponse(ResponseWriter& w, Request& r, const platform::Error& err) const {
    App.LogError(r, err);
    errorResponse(w, r, 500, ErrCodeNone,
                  "the server encountered a problem and could not process your request");
}

void Api::NotFoundResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 404, ErrCodeNone, "the requested resource could not be found");
}

void Api::MethodNotAllowedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 405, ErrCodeNone,
                  "the " + r.method + " method is not supported for this resource");
}

void Api::BadRequestResponse(ResponseWriter& w, Request& r, const platform::Error& err) const {
    errorResponse(w, r, 400, ErrCodeNone, err.Message());
}

void Api::FailedValidationResponse(ResponseWriter& w, Request& r,
                                   const common::ValidationError::Messages& errors) const {
    errorResponse(w, r, 422, ErrCodeValidationFailed, "validation failed", &errors);
}

void Api::EditConflictResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeEditConflict,
                  "unable to update the record due to an edit conflict, please try again");
}

void Api::AlreadyVotedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeAlreadyVoted, "your user account already voted for this issue");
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

void Api::RateLimitExceededResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 429, ErrCodeNone, "rate limit exceeded");
}

void Api::InvalidCredentialsResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 401, ErrCodeInvalidCredentials, "invalid authentication credentials");
}

void Api::InvalidAuthenticationTokenResponse(ResponseWriter& w, Request& r) const {
    w.Headers().Set("WWW-Authenticate", "Bearer");
    errorResponse(w, r, 401, ErrCodeInvalidAuthToken, "invalid or missing authentication token");
}

void Api::AuthenticationRequiredResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 401, ErrCodeAuthRequired,
                  "you must be authenticated to access this resource");
}

void Api::InactiveAccountResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 403, ErrCodeInactiveAccount,
                  "your user account must be activated to access this resource");
}

void Api::NotPermittedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 403, ErrCodeNotPermitted,
                  "your user account doesn't have the necessary permissions to access this "
                  "resource");
}

}  // namespace api
