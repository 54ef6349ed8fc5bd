/*
 * Builds the server's request dispatch: a mux sends the API's paths to one chain and everything
 * else to the web chain. Each chain is a router, whose handlers are methods bound to a shared Api
 * or Web object, wrapped in layers of middleware. A request passes the layers from the outermost
 * call inwards, then the router picks the handler by method and path. All of it is put together
 * once, when routes is called, and the returned handler keeps what it needs alive.
 */
#include "cmd/molvan/routes.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/molvan/api/api.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/common/middleware.hpp"
#include "internal/common/ws.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"
#include "platform/httpgzip/gzip.hpp"

namespace molvan {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Binds a const member handler of a holder (or of its base) to the router's
// handler shape.
template <class Holder, class Owner>
Handler bind(std::shared_ptr<const Holder> holder,
             void (Owner::*method)(ResponseWriter&, Request&) const) {
    // The closure shares ownership of the holder, so the object lives as long as any copy of the
    // handler. One object serves all its routes, which is why the methods are const.
    return [holder = std::move(holder), method](ResponseWriter& w, Request& r) {
        ((*holder).*method)(w, r);
    };
}

// The router refuses a fixed segment and a parameter at one position of one
// method; such a parameter's route serves the fixed names itself. Any other
// value answers as the router would without the route: 405 with the methods
// that have one.
Handler fixedNames(std::shared_ptr<const platform::http::Router> router, std::string_view method,
                   std::map<std::string, Handler, std::less<>> names,
                   std::shared_ptr<const api::Api> a) {
    return [router = std::move(router), method = std::string(method), names = std::move(names),
            a = std::move(a)](ResponseWriter& w, Request& r) {
        // The value is looked up as "id", so the route must name its parameter `:id`. PUT
        // /v1/users/activated finds "activated" and runs that handler; PUT /v1/users/42 finds
        // nothing and goes on to the 405.
        if (auto it = names.find(r.params.Get("id")); it != names.end()) return it->second(w, r);
        // Asked per request, when the table is complete, so routes registered after this one count
        // too. The header must be set before the response is written.
        w.Headers().Set("Allow", router->Allowed(r.path, method));
        a->MethodNotAllowedResponse(w, r);
    };
}

Handler apiChain(const app::Application& app) {
    auto a = std::make_shared<const api::Api>(app);
    // Shared, because the handler from fixedNames consults the router while serving requests.
    auto router = std::make_shared<platform::http::Router>();
    router->SetNotFound(bind(a, &api::Api::NotFoundResponse));
    router->SetMethodNotAllowed(bind(a, &api::Api::MethodNotAllowedResponse));

    // The route table, in registration order.
    router->Handle("GET", "/v1/healthcheck", bind(a, &api::Api::Healthcheck));
    // These helpers capture by reference and are used only while the table is built; the handlers
    // they return own their copy of the Api pointer.
    auto read = [&](auto method) { return a->RequirePermission("issues:read", bind(a, method)); };
    auto write = [&](auto method) { return a->RequirePermission("issues:write", bind(a, method)); };
    router->Handle("GET", "/v1/issues", read(&api::Api::ListIssues));
    router->Handle("POST", "/v1/issues", write(&api::Api::CreateIssue));
    router->Handle("GET", "/v1/issues/:id", read(&api::Api::ReadIssue));
    router->Handle("PATCH", "/v1/issues/:id", write(&api::Api::UpdateIssue));
    router->Handle("DELETE", "/v1/issues/:id", write(&api::Api::DeleteIssue));
    router->Handle("GET", "/v1/issues/:id/pubkey", read(&api::Api::ReadIssuePubKey));
    router->Handle("GET", "/v1/issues/:id/ballots", read(&api::Api::ReadIssueBallots));
    // A POST that asks only for issues:read, unlike the routes that change an issue: whoever may
    // read an issue may ask for a blind signature.
    router->Handle("POST", "/v1/issues/:id/blind-sign", read(&api::Api::BlindSignIssueVote));
    // Bound without a permission or sign-in wrapper, though it still passes the chain's RateLimit
    // and Authenticate.
    router->Handle("POST", "/v1/votes", bind(a, &api::Api::Vote));
    // Asks for a signed-in user but names no permission. The table does not compare `:id` with
    // that user, so such a rule has to live in the handlers.
    auto signedIn = [&](auto method) { return a->RequireAuthenticatedUser(bind(a, method)); };
    router->Handle("POST", "/v1/users", bind(a, &api::Api::CreateUser));
    router->Handle("GET", "/v1/users",
                   a->RequirePermission("users:read", bind(a, &api::Api::ListUsers)));
    router->Handle("GET", "/v1/users/:id", signedIn(&api::Api::ReadUser));
    router->Handle("DELETE", "/v1/users/:id", signedIn(&api::Api::DeleteUser));
    // The PUT routes below have a parameter in this position, so "activated", "password" and
    // "email" cannot be fixed segments here. PUT /v1/users/42/password is one segment longer and
    // matches its own route.
    router->Handle("PUT", "/v1/users/:id",
                   fixedNames(router, "PUT",
                              {{"activated", bind(a, &api::Api::ActivateUser)},
                               {"password", bind(a, &api::Api::ResetPassword)},
                               {"email", bind(a, &api::Api::ConfirmEmail)}},
                              a));
    router->Handle("PUT", "/v1/users/:id/password", signedIn(&api::Api::ChangeOwnPassword));
    router->Handle("PUT", "/v1/users/:id/email", signedIn(&api::Api::ChangeOwnEmail));
    router->Handle("GET", "/v1/users/:id/export", signedIn(&api::Api::ExportOwnData));
    router->Handle("GET", "/v1/users/:id/preferences", signedIn(&api::Api::ReadOwnPreferences));
    router->Handle("PUT", "/v1/users/:id/preferences", signedIn(&api::Api::UpdateOwnPreferences));
    router->Handle("PUT", "/v1/users/:id/roles", signedIn(&api::Api::UpdateUserRoles));
    router->Handle("POST", "/v1/tokens/authentication",
                   bind(a, &api::Api::CreateAuthenticationToken));
    router->Handle("DELETE", "/v1/tokens/authentication",
                   signedIn(&api::Api::DeleteAuthenticationToken));
    // This route and the next take no sign-in wrapper, as their callers may be unable to sign in
    // yet.
    router->Handle("POST", "/v1/tokens/activation", bind(a, &api::Api::RequestActivationToken));
    router->Handle("POST", "/v1/tokens/password-reset",
                   bind(a, &api::Api::RequestPasswordResetToken));
    // With a metrics listener of its own both documents live there only.
    if (app.Config.MetricsAddr.empty()) {
        router->Handle("GET", "/debug/vars", platform::expvar::Handler());
        // Needs the Metrics setting as well, and routes repeats both conditions for the mux;
        // change them together.
        if (app.Config.Metrics) router->Handle("GET", "/metrics", common::PrometheusHandler());
    }

    Handler routed = router->ToHandler();
    // From the outside in: Metrics, SecurityHeaders, RecoverPanic, EnableCORS, RateLimit,
    // Authenticate, router. What RateLimit turns away never reaches Authenticate, and RecoverPanic
    // also covers failures in the layers inside it, not just in the handlers.
    return app.Metrics(a->SecurityHeaders(
        a->RecoverPanic(app.EnableCORS(a->RateLimit(a->Authenticate(std::move(routed)))))));
}

Handler webChain(const app::Application& app) {
    auto wb = std::make_shared<const web::Web>(web::Web{app});
    // Nothing here consults the router later, so unlike the API's it is not shared. It is gone
    // once this function returns, and the handler from ToHandler has to work without it.
    auto router = std::make_unique<platform::http::Router>();
    router->SetNotFound(bind(wb, &web::Web::NotFound));
    router->SetMethodNotAllowed(bind(wb, &web::Web::MethodNotAllowed));

    // The route table, in registration order.
    auto page = [&](auto method) { return bind(wb, method); };
    router->Handle("GET", "/", page(&web::Web::Home));
    router->Handle("GET", "/register", page(&web::Web::Register));
    router->Handle("POST", "/register", page(&web::Web::RegisterUserPage));
    router->Handle("GET", "/issues", page(&web::Web::IssuesPage));
    router->Handle("POST", "/issues", page(&web::Web::CreateIssueAction));
    router->Handle("GET", "/issues/:id", page(&web::Web::IssuePage));
    router->Handle("PATCH", "/issues/:id", page(&web::Web::UpdateIssueAction));
    router->Handle("DELETE", "/issues/:id", page(&web::Web::DeleteIssueAction));
    router->Handle("GET", "/issues/:id/pubkey", page(&web::Web::GetIssuePubKey));
    router->Handle("GET", "/issues/:id/ballots", page(&web::Web::IssueBallots));
    router->Handle("POST", "/issues/:id/blind-sign", page(&web::Web::BlindSignIssue));
    router->Handle("POST", "/votes", page(&web::Web::VoteAction));
    router->Handle("GET", "/users", page(&web::Web::UsersPage));
    // Fixed names such as "me" and "activated" can stand here because the table has no GET
    // /users/:id; adding one would clash with them.
    router->Handle("GET", "/users/me", page(&web::Web::ProfilePage));
    router->Handle("GET", "/users/activated", page(&web::Web::ActivatePage));
    router->Handle("POST", "/users/activated", page(&web::Web::ActivateUserAction));
    router->Handle("DELETE", "/users/:id", page(&web::Web::DeleteUserAction));
    router->Handle("GET", "/password/forgot", page(&web::Web::PasswordForgotPage));
    router->Handle("POST", "/password/forgot", page(&web::Web::PasswordForgotAction));
    router->Handle("GET", "/password/reset", page(&web::Web::PasswordResetPage));
    router->Handle("POST", "/password/reset", page(&web::Web::PasswordResetAction));
    router->Handle("GET", "/users/email", page(&web::Web::ConfirmEmailPage));
    router->Handle("POST", "/users/me/email", page(&web::Web::ChangeEmailAction));
    router->Handle("POST", "/users/me/password", page(&web::Web::ChangePasswordAction));
    router->Handle("POST", "/users/me/preferences", page(&web::Web::PreferencesAction));
    router->Handle("GET", "/users/me/export", page(&web::Web::ExportAction));
    router->Handle("POST", "/users/activation-mail", page(&web::Web::ActivationMailAction));
    router->Handle("PUT", "/users/:id/member", page(&web::Web::MemberApprovalAction));
    router->Handle("GET", "/unsubscribe", page(&web::Web::UnsubscribePage));
    router->Handle("POST", "/unsubscribe", page(&web::Web::UnsubscribeAction));
    router->Handle("GET", "/mps", page(&web::Web::MembersOfParliamentPage));
    router->Handle("GET", "/parlament", page(&web::Web::ParliamentVotesPage));
    router->Handle("GET", "/parlament/rows", page(&web::Web::ParliamentVotesRowsFragment));
    // Takes the other paths below /parlament, including those of several segments, while "rows"
    // keeps a route of its own.
    router->Handle("GET", "/parlament/*path", page(&web::Web::ParliamentVoteDetailPage));
    router->Handle("POST", "/login", page(&web::Web::Login));
    router->Handle("POST", "/dev-login", page(&web::Web::DevLogin));
    router->Handle("POST", "/logout", page(&web::Web::Logout));
    // A free function already in the handler's shape, so it needs no binding.
    router->Handle("GET", "/ws", common::ws);
    // Static is called once, here, and returns the handler; it is not itself the handler as the
    // page methods are.
    router->Handle("GET", "/static/*filepath", wb->Static());

    // Used twice: copied into the members' chain and then moved in as the plain path for static
    // files. The copy has to come before the move.
    Handler routed = router->ToHandler();
    // The static files need no member and cost no budget: a page's own
    // requests never meet the limiter, nor the database.
    Handler members = wb->WebRateLimit(wb->AuthenticateCookie(routed));
    // Compress lies outside WebErrorPages, so error pages pass through it too. RefuseCrossSite
    // comes before the split, so it applies to static files and pages alike, and what it refuses
    // meets neither the limiter nor the cookie lookup.
    return app.Metrics(
        platform::httpgzip::Compress(wb->WebErrorPages(wb->WebRecoverPanic(wb->SecurityHeaders(
            wb->RefuseCrossSite(web::staticApart(std::move(routed), std::move(members))))))));
}

}  // namespace

Handler routes(const app::Application& app) {
    auto mux = std::make_shared<platform::http::ServeMux>();
    // Built once and registered under up to three patterns; a call per pattern would create a
    // separate Api and router each time.
    Handler api_chain = apiChain(app);
    mux->Handle("/v1/", api_chain);
    // Registered even when metrics have their own listener. GET /debug/vars then finds no route
    // and gets the API's not-found answer, not a web page.
    mux->Handle("/debug/", api_chain);
    // When this does not hold, /metrics falls to "/" and the web router answers it.
    if (app.Config.Metrics && app.Config.MetricsAddr.empty()) mux->Handle("/metrics", api_chain);
    // The pattern for everything the others do not claim: /v1/issues/7 goes to the API, /issues/7
    // to the web chain.
    mux->Handle("/", webChain(app));
    // Capturing the pointer keeps the mux alive after this function returns.
    return [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace molvan
