#pragma once
// The error answers of a JSON API. Each answer's status, code and message are
// fixed here; the program passes in the writer that shapes the body.
#include <string>

#include "internal/common/helpers.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "platform/http/handler.hpp"

namespace common {

// Classifies an error beyond its status; 0 is never written. Scripts and
// clients decide on these, never on a message's text.
enum ErrorCode : int {
    ErrCodeNone = 0,
    ErrCodeInvalidCredentials = 4011,
    ErrCodeInvalidAuthToken = 4012,
    ErrCodeAuthRequired = 4013,
    ErrCodeInactiveAccount = 4031,
    ErrCodeNotPermitted = 4032,
    ErrCodeEditConflict = 4091,
    ErrCodeAlreadyVoted = 4092,
    ErrCodeAlreadyBlindSigned = 4093,
    ErrCodeOutsideVotingPeriod = 4094,
    ErrCodeResultsHidden = 4095,
    ErrCodeValidationFailed = 4221,
    ErrCodeBlindedVoteRange = 4222,
    ErrCodeInvalidSignature = 4223,
};

// One error answer as the body writer receives it.
struct ErrorAnswer {
    int status = 500;
    int code = ErrCodeNone;
    std::string message;
    const ValidationError::Messages* details = nullptr;  // broken field rules only
};

// Writes status and body of an error answer; fails only when encoding fails,
// and then writes nothing.
using ErrorWriter = platform::Status (*)(platform::http::ResponseWriter& w,
                                         const ErrorAnswer& answer);

// Logs an error bound to a request: its method and target.
void LogError(jsonlog::Logger& logger, const platform::http::Request& r,
              const platform::Error& err);

class ErrorResponses {
  public:
    using ResponseWriter = platform::http::ResponseWriter;
    using Request = platform::http::Request;

    ErrorResponses(jsonlog::Logger& logger, ErrorWriter writer)
        : logger_(&logger), writer_(writer) {}

    // Logs `err` with the request; the client learns nothing of it.
    void ServerErrorResponse(ResponseWriter& w, Request& r, const platform::Error& err) const;
    void NotFoundResponse(ResponseWriter& w, Request& r) const;
    void MethodNotAllowedResponse(ResponseWriter& w, Request& r) const;
    void BadRequestResponse(ResponseWriter& w, Request& r, const platform::Error& err) const;
    void FailedValidationResponse(ResponseWriter& w, Request& r,
                                  const ValidationError::Messages& errors) const;
    void EditConflictResponse(ResponseWriter& w, Request& r) const;
    void RateLimitExceededResponse(ResponseWriter& w, Request& r) const;
    void InvalidCredentialsResponse(ResponseWriter& w, Request& r) const;
    // Also sets "WWW-Authenticate: Bearer".
    void InvalidAuthenticationTokenResponse(ResponseWriter& w, Request& r) const;
    void AuthenticationRequiredResponse(ResponseWriter& w, Request& r) const;
    void InactiveAccountResponse(ResponseWriter& w, Request& r) const;
    void NotPermittedResponse(ResponseWriter& w, Request& r) const;
    // The vote's answers.
    void AlreadyVotedResponse(ResponseWriter& w, Request& r) const;
    void AlreadyBlindSignedResponse(ResponseWriter& w, Request& r) const;
    void BlindedVoteOutOfRangeResponse(ResponseWriter& w, Request& r) const;
    void InvalidSignatureResponse(ResponseWriter& w, Request& r) const;
    void OutsideVotingPeriodResponse(ResponseWriter& w, Request& r) const;
    void ResultsHiddenResponse(ResponseWriter& w, Request& r) const;

    // Writes any error answer; a body that cannot be encoded is logged and
    // answered with a bare 500.
    void errorResponse(ResponseWriter& w, Request& r, int status, int code, std::string message,
                       const ValidationError::Messages* details = nullptr) const;

  private:
    jsonlog::Logger* logger_;
    ErrorWriter writer_;
};

}  // namespace common
