#pragma once
// The JSON API: its answers, middleware and handlers, all reaching the shared
// Application through `App`.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/molvan/app/application.hpp"
#include "internal/common/access.hpp"
#include "internal/common/helpers.hpp"
#include "internal/common/responses.hpp"

namespace api {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// The request's user, stored under the API's own key by Authenticate. Every
// handler below Authenticate finds one; its absence is a fault.
inline void SetUser(Request& r, std::shared_ptr<const data::User> user) {
    common::SetUser<data::User>(r, std::move(user));
}
inline const data::User& GetUser(const Request& r) { return common::GetUser<data::User>(r); }

// The shared error answers (common::ErrorResponses) write the envelope with
// "code", "message" and "details".
struct Api : common::ErrorResponses {
    const app::Application& App;

    explicit Api(const app::Application& app);
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Middleware, outermost first.
    // X-Content-Type-Options on every answer; "Cache-Control: no-store" on
    // the answers to requests that carry credentials.
    Handler SecurityHeaders(Handler next) const;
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
    void ReadIssueBallots(ResponseWriter& w, Request& r) const;  // streamed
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
    // Members' own accounts (account.cpp); ":id" is "me" or the own id.
    void RequestActivationToken(ResponseWriter& w, Request& r) const;
    void RequestPasswordResetToken(ResponseWriter& w, Request& r) const;
    void ResetPassword(ResponseWriter& w, Request& r) const;
    void ChangeOwnPassword(ResponseWriter& w, Request& r) const;
    void ChangeOwnEmail(ResponseWriter& w, Request& r) const;
    void ConfirmEmail(ResponseWriter& w, Request& r) const;
    void ExportOwnData(ResponseWriter& w, Request& r) const;
    void ReadOwnPreferences(ResponseWriter& w, Request& r) const;
    void UpdateOwnPreferences(ResponseWriter& w, Request& r) const;
    // Admins only: grants or withdraws the role "member".
    void UpdateUserRoles(ResponseWriter& w, Request& r) const;
};

// The path's member, "me" or a number, when it is the caller: 404 for
// neither, 403 for another member's; nullopt after answering.
std::optional<std::int64_t> OwnMemberID(const Api& api, ResponseWriter& w, Request& r);

}  // namespace api
