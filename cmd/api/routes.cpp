/*
 * Builds the server's one handler, a route table wrapped in middleware. Member functions become
 * handlers through bind, and the issue routes go through a permission check on top of that. The
 * finished router sits innermost in the chain, so a request enters metrics first and reaches the
 * route match last.
 */
#include "cmd/api/application.hpp"
#include "internal/common/ws.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/router.hpp"
#include "platform/http/static.hpp"

namespace apiserver {

Handler application::routes() const {
    // The handler keeps the bare this pointer, so the application must outlive the handler that
    // routes() returns.
    auto bind = [this](void (application::*method)(ResponseWriter&, Request&) const) -> Handler {
        return [this, method](ResponseWriter& w, Request& r) { (this->*method)(w, r); };
    };
    auto read = [&](auto method) { return requirePermission("issues:read", bind(method)); };
    auto write = [&](auto method) { return requirePermission("issues:write", bind(method)); };

    platform::http::Router router;
    router.SetNotFound(bind(&application::notFoundResponse));
    router.SetMethodNotAllowed(bind(&application::methodNotAllowedResponse));

    // The route table, in registration order.
    router.Handle("GET", "/", bind(&application::home));
    router.Handle("GET", "/ws", common::ws);
    router.Handle("GET", "/static/*filepath", platform::http::FileServer("ui/static"));
    router.Handle("GET", "/v1/healthcheck", bind(&application::healthcheckHandler));
    router.Handle("GET", "/v1/issues", read(&application::listIssuesHandler));
    router.Handle("POST", "/v1/issues", write(&application::createIssueHandler));
    router.Handle("GET", "/v1/issues/:id", read(&application::readIssueHandler));
    router.Handle("PATCH", "/v1/issues/:id", write(&application::updateIssueHandler));
    router.Handle("DELETE", "/v1/issues/:id", write(&application::deleteIssueHandler));
    router.Handle("POST", "/v1/users", bind(&application::createUserHandler));
    // Whose account may be deleted is settled in deleteUserHandler, which compares the ids.
    router.Handle("DELETE", "/v1/users/:id",
                  requireAuthenticatedUser(bind(&application::deleteUserHandler)));
    router.Handle("PUT", "/v1/users/activated", bind(&application::activateUserHandler));
    router.Handle("POST", "/v1/tokens/authentication",
                  bind(&application::createAuthenticationTokenHandler));
    router.Handle("GET", "/debug/vars", platform::expvar::Handler());

    // Nesting order is running order, from the outside in. deleteUserHandler reads the request's
    // user, so authenticate has to stay outside the router.
    return metrics(recoverPanic(enableCORS(rateLimit(authenticate(router.ToHandler())))));
}

}  // namespace apiserver
