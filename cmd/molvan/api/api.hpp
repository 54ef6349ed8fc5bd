#pragma once
// The JSON API: its answers, middleware and handlers, all reaching the shared
// Application through `App`.
#include <map>
#include <memory>
#include <string>

#include "cmd/molvan/common/application.hpp"
#include "internal/common/helpers.hpp"

namespace api {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// Classifies an API error beyond its status; 0 is never written.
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
    ErrCodeValidationFailed = 4221,
    ErrCodeBlindedVoteRange = 4222,
    ErrCodeInvalidSignature = 4223,
};

// The request's user, stored under the API's own key by Authenticate. Every
// handler below Authenticate finds one; its absence is a fault.
void SetUser(Request& r, std::shared_ptr<const data::User> user);
const data::User& GetUser(const Request& r);

struct Api {
    const common::Application& App;

    // Answers.
    void ServerErrorResponse(ResponseWriter& w, Request& r, const platform::Error& err) const;
    void NotFoundResponse(ResponseWriter& w, Request& r) const;
    void MethodNotAllowedResponse(ResponseWriter& w, Request& r) const;
    void BadRequestResponse(ResponseWriter& w, Request& r, const platform::Error& err) const;
    void FailedValidationResponse(ResponseWriter& w, Request& r,
                                  const common::ValidationError::Messages& errors) const;
    void EditConflictResponse(ResponseWriter& w, Request& r) const;
    void AlreadyVotedResponse(ResponseWriter& w, Request& r) const;
    void AlreadyBlindSignedResponse(ResponseWriter& w, Request& r) const;
    void BlindedVoteOutOfRangeResponse(ResponseWriter& w, Request& r) const;
    void InvalidSignatureResponse(ResponseWriter& w, Request& r) const;
    void RateLimitExceededResponse(ResponseWriter& w, Request& r) const;
    void InvalidCredentialsResponse(ResponseWriter& w, Request& r) const;
    void InvalidAuthenticationTokenResponse(ResponseWriter& w, Request& r) const;
    void AuthenticationRequiredResponse(ResponseWriter& w, Request& r) const;
    void InactiveAccountResponse(ResponseWriter& w, Request& r) const;
    void NotPermittedResponse(ResponseWriter& w, Request& r) const;

    // Middleware, outermost first.
    Handler RecoverPanic(Handler next) const;
    // Per-client token buckets; building it starts the table's sweeper.
    Handler RateLimit(Handler next) const;
    // Resolves the bearer token into the request's user (or AnonymousUser).
    Handler Authenticate(Handler next) const;
    // Route guards.
    Handler RequireAuthenticatedUser(Handler next) const;
    Handler RequireActivatedUser(Handler next) const;
    Handler RequirePermission(std::string code, Handler next) const;

    // Handlers: health.
    void Healthcheck(ResponseWriter& w, Request& r) const;
    // Issues and the anonymous vote.
    void ListIssues(ResponseWriter& w, Request& r) const;
    void CreateIssue(ResponseWriter& w, Request& r) const;
    void ReadIssue(ResponseWriter& w, Request& r) const;
    void UpdateIssue(ResponseWriter& w, Request& r) const;
    void DeleteIssue(ResponseWriter& w, Request& r) const;
    void ReadIssuePubKey(ResponseWriter& w, Request& r) const;
    void BlindSignIssueVote(ResponseWriter& w, Request& r) const;
    void Vote(ResponseWriter& w, Request& r) const;
    // Members and tokens.
    void CreateUser(ResponseWriter& w, Request& r) const;
    void ListUsers(ResponseWriter& w, Request& r) const;
    void ReadUser(ResponseWriter& w, Request& r) const;
    void DeleteUser(ResponseWriter& w, Request& r) const;
    void ActivateUser(ResponseWriter& w, Request& r) const;
    void CreateAuthenticationToken(ResponseWriter& w, Request& r) const;
    void DeleteAuthenticationToken(ResponseWriter& w, Request& r) const;

  private:
    void errorResponse(ResponseWriter& w, Request& r, int status, ErrorCode code,
                       std::string message,
                       const common::ValidationError::Messages* details = nullptr) const;
};

}  // namespace api
