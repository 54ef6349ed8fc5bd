/*
 * Turns the failures a handler can meet into JSON error answers. The named methods choose status,
 * code and message and pass them to errorResponse, which has the program's writer shape the body.
 * Where an answer has a code, it is the status followed by one digit, so 4091 to 4095 tell the 409
 * answers apart. The object holds only a pointer to the logger and the writer function, so the
 * logger must outlive it.
 */
#include "internal/common/responses.hpp"

#include "internal/data/errors.hpp"

namespace common {

using platform::http::Request;
using platform::http::ResponseWriter;

void LogError(jsonlog::Logger& logger, const Request& r, const platform::Error& err) {
    logger.PrintError(err, {{"request_method", r.method}, {"request_url", r.target}});
}

// The message is moved into the answer, but details stays a borrowed pointer, so the messages
// behind it must live until the writer returns.
void ErrorResponses::errorResponse(ResponseWriter& w, Request& r, int status, int code,
                                   std::string message,
                                   const ValidationError::Messages* details) const {
    const ErrorAnswer answer{status, code, std::move(message), details};
    if (auto st = writer_(w, answer); !st) {
        LogError(*logger_, r, st.error());
        // A bare 500 is still possible here because a failing writer has written nothing, neither
        // status nor body.
        w.WriteHeader(500);
    }
}

void ErrorResponses::ServerErrorResponse(ResponseWriter& w, Request& r,
                                         const platform::Error& err) const {
    // The error goes to the log alone; the fixed text below is what the client gets, so internal
    // details stay out of the answer.
    LogError(*logger_, r, err);
    errorResponse(w, r, 500, ErrCodeNone,
                  "the server encountered a problem and could not process your request");
}

void ErrorResponses::NotFoundResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 404, ErrCodeNone, "the requested resource could not be found");
}

void ErrorResponses::MethodNotAllowedResponse(ResponseWriter& w, Request& r) const {
    // The method comes from the request, so a PATCH is told "the PATCH method is not supported for
    // this resource".
    errorResponse(w, r, 405, ErrCodeNone,
                  "the " + r.method + " method is not supported for this resource");
}

void ErrorResponses::BadRequestResponse(ResponseWriter& w, Request& r,
                                        const platform::Error& err) const {
    // Unlike a server error, this error's own text is sent to the client and is not logged, so
    // callers must pass errors worded for the client.
    errorResponse(w, r, 400, ErrCodeNone, err.Message());
}

void ErrorResponses::FailedValidationResponse(ResponseWriter& w, Request& r,
                                              const ValidationError::Messages& errors) const {
    // The one answer that carries details: the broken field rules go to the writer beside the
    // general message.
    errorResponse(w, r, 422, ErrCodeValidationFailed, "validation failed", &errors);
}

void ErrorResponses::EditConflictResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeEditConflict,
                  "unable to update the record due to an edit conflict, please try again");
}

void ErrorResponses::RateLimitExceededResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 429, ErrCodeNone, "rate limit exceeded");
}

void ErrorResponses::InvalidCredentialsResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 401, ErrCodeInvalidCredentials, "invalid authentication credentials");
}

void ErrorResponses::InvalidAuthenticationTokenResponse(ResponseWriter& w, Request& r) const {
    // The header must be set before errorResponse, since the writer sends the status and headers
    // set later would come too late.
    w.Headers().Set("WWW-Authenticate", "Bearer");
    errorResponse(w, r, 401, ErrCodeInvalidAuthToken, "invalid or missing authentication token");
}

void ErrorResponses::AuthenticationRequiredResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 401, ErrCodeAuthRequired,
                  "you must be authenticated to access this resource");
}

void ErrorResponses::InactiveAccountResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 403, ErrCodeInactiveAccount,
                  "your user account must be activated to access this resource");
}

void ErrorResponses::NotPermittedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 403, ErrCodeNotPermitted,
                  "your user account doesn't have the necessary permissions to access this "
                  "resource");
}

void ErrorResponses::AlreadyVotedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeAlreadyVoted, "your user account already voted for this issue");
}

void ErrorResponses::OutsideVotingPeriodResponse(ResponseWriter& w, Request& r) const {
    // The wording is taken from the data layer's error, so the answer and that error cannot drift
    // apart.
    errorResponse(w, r, 409, ErrCodeOutsideVotingPeriod,
                  std::string(data::ErrOutsideVotingPeriod.Text()));
}

void ErrorResponses::ResultsHiddenResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeResultsHidden, std::string(data::ErrResultsHidden.Text()));
}

void ErrorResponses::AlreadyBlindSignedResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 409, ErrCodeAlreadyBlindSigned,
                  "already requested a blind signature for this issue");
}

void ErrorResponses::BlindedVoteOutOfRangeResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 422, ErrCodeBlindedVoteRange, "blinded_vote is out of valid range");
}

void ErrorResponses::InvalidSignatureResponse(ResponseWriter& w, Request& r) const {
    errorResponse(w, r, 422, ErrCodeInvalidSignature, "invalid signature");
}

}  // namespace common
