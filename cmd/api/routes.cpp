/*
 * Builds the handler tree: each method of Application is wrapped as a handler, guarded where
 * needed, entered in one router and enclosed in the shared middleware. A request passes the
 * middleware first, then the router picks the route, and a guard on that route runs before the
 * method itself.
 */
#include "cmd/api/application.hpp"
#include "internal/common/ws.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/router.hpp"
#include "platform/http/static.hpp"

namespace apiserver {

Handler Application::routes() const {
    // The handler keeps this, not a copy, so the Application must outlive the returned tree.
    auto bind = [this](void (Application::*method)(ResponseWriter&, Request&) const) -> Handler {
        return [this, method](ResponseWriter& w, Request& r) { (this->*method)(w, r); };
    };
    // The permission check wraps the handler, so a refused request never reaches it.
    auto read = [&](auto method) { return requirePermission("issues:read", bind(method)); };
    auto write = [&](auto method) { return requirePermission("issues:write", bind(method)); };

    platform::http::Router router;
    router.SetNotFound(bind(&Application::notFoundResponse));
    router.SetMethodNotAllowed(bind(&Application::methodNotAllowedResponse));

    // The route table, in registration order.
    router.Handle("GET", "/", bind(&Application::home));
    router.Handle("GET", "/ws", common::ws);
    router.Handle("GET", "/static/*filepath", platform::http::FileServer("ui/static"));
    router.Handle("GET", "/v1/healthcheck", bind(&Application::healthcheckHandler));
    router.Handle("GET", "/v1/issues", read(&Application::listIssuesHandler));
    router.Handle("POST", "/v1/issues", write(&Application::createIssueHandler));
    router.Handle("GET", "/v1/issues/:id", read(&Application::readIssueHandler));
    router.Handle("PATCH", "/v1/issues/:id", write(&Application::updateIssueHandler));
    router.Handle("DELETE", "/v1/issues/:id", write(&Application::deleteIssueHandler));
    router.Handle("POST", "/v1/users", bind(&Application::createUserHandler));
    router.Handle("DELETE", "/v1/users/:id",
                  requireAuthenticatedUser(bind(&Application::deleteUserHandler)));
    router.Handle("PUT", "/v1/users/activated", bind(&Application::activateUserHandler));
    router.Handle("POST", "/v1/tokens/authentication",
                  bind(&Application::createAuthenticationTokenHandler));
    router.Handle("GET", "/debug/vars", platform::expvar::Handler());

    // The innermost call runs last. authenticate must enclose the router because the route guards
    // need the user it establishes, and recoverPanic covers everything inside it while metrics
    // stays outside.
    return metrics(recoverPanic(enableCORS(rateLimit(authenticate(router.ToHandler())))));
}

}  // namespace apiserver
