#pragma once
// The web interface: pages, forms and its middleware, reaching the shared
// Application through `App`.
#include <memory>
#include <string>
#include <string_view>

#include "cmd/molvan/app/application.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "platform/htmltemplate/value.hpp"

namespace platform::htmltemplate {
class Set;
}

namespace web {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// The request's user and permission list, stored by AuthenticateCookie. A
// request without them is a visitor: AnonymousUser and no permissions.
void setUser(Request& r, std::shared_ptr<const data::User> user);
[[nodiscard]] const data::User& getUser(const Request& r);
void setPermissions(Request& r, data::Permissions permissions);
[[nodiscard]] const data::Permissions& getPermissions(const Request& r);

// The policy of every web answer: nothing from elsewhere, never framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Whether the session cookie is Secure: with an https -public-url, and in
// production unless -public-url is plain http.
[[nodiscard]] bool secureCookies(const common::Config& cfg);

// A state-changing request a browser sent on another site's behalf: by
// Sec-Fetch-Site, or without it by an Origin that is neither `own_origin`
// nor the request's own host. Requests with neither header are no browser's.
[[nodiscard]] bool crossSite(const Request& r, std::string_view own_origin);

// /static/ to `files` (no member, no limiter), everything else to `rest`.
[[nodiscard]] Handler staticApart(Handler files, Handler rest);

// The session cookie's token text, empty without one.
[[nodiscard]] std::string sessionToken(const Request& r);

// The web/ folder (html/ and static/) of the running executable: the first
// found beside it or up to three folders above it (a build tree inside the
// repository); "web" below the working directory when there is none.
[[nodiscard]] std::string FindWebDir();

// The plain answers of every web handler. A navigation gets them as a German
// page in the site layout instead (WebErrorPages).
void textError(ResponseWriter& w, int status);
void redirect(ResponseWriter& w, const Request& r, std::string_view path);
// Sends a visitor to the sign-in page, which leads back to this page (a GET)
// once signed in.
void signInFirst(ResponseWriter& w, const Request& r);
void scriptRedirect(ResponseWriter& w, std::string_view path);

struct Web {
    const app::Application& App;

    // Middleware, outermost first.
    // Gives navigations (requests that take text/html) a German page in the
    // site layout, and htmx requests a German fragment, for the plain-text
    // error answers 400/401/403/404/405/429/500.
    Handler WebErrorPages(Handler next) const;
    Handler WebRecoverPanic(Handler next) const;
    // The security headers on every answer; building it warns when the
    // session cookie cannot be Secure in production.
    Handler SecurityHeaders(Handler next) const;
    // 403 for state-changing requests from other sites (crossSite), except
    // the cast, which is open to every origin.
    Handler RefuseCrossSite(Handler next) const;
    // Per-client token buckets of its own; building it starts its sweeper.
    Handler WebRateLimit(Handler next) const;
    // Resolves the "session" cookie into the request's user and permissions.
    Handler AuthenticateCookie(Handler next) const;

    // /static/*filepath: files of the static folder; a URL that carries the
    // file's current version (the templates' "static") may be kept by caches
    // for a year.
    [[nodiscard]] Handler Static() const;
    [[nodiscard]] std::string Dir(std::string_view sub) const;  // WebDir + "/" + sub

    // Router fallbacks.
    void NotFound(ResponseWriter& w, Request& r) const;
    void MethodNotAllowed(ResponseWriter& w, Request& r) const;

    // Sessions. startSession adds the session cookie for a token just issued
    // and redirects to `to`; clearCookie makes the browser drop it.
    void startSession(ResponseWriter& w, const Request& r, const data::Token& token,
                      std::string_view to = "/issues") const;
    void clearCookie(ResponseWriter& w) const;
    void Login(ResponseWriter& w, Request& r) const;
    void DevLogin(ResponseWriter& w, Request& r) const;
    void Logout(ResponseWriter& w, Request& r) const;

    // Accounts.
    void Home(ResponseWriter& w, Request& r) const;
    void Register(ResponseWriter& w, Request& r) const;
    void RegisterUserPage(ResponseWriter& w, Request& r) const;
    void ActivatePage(ResponseWriter& w, Request& r) const;
    void ActivateUserAction(ResponseWriter& w, Request& r) const;
    void ProfilePage(ResponseWriter& w, Request& r) const;
    void UsersPage(ResponseWriter& w, Request& r) const;
    void DeleteUserAction(ResponseWriter& w, Request& r) const;
    // Members' own accounts (self_service.cpp): lost and changed passwords,
    // a new address, the export, the Parliament-mail switch, unsubscribing
    // from a mail, and the admins' confirmation of members.
    void PasswordForgotPage(ResponseWriter& w, Request& r) const;
    void PasswordForgotAction(ResponseWriter& w, Request& r) const;
    void PasswordResetPage(ResponseWriter& w, Request& r) const;
    void PasswordResetAction(ResponseWriter& w, Request& r) const;
    void ConfirmEmailPage(ResponseWriter& w, Request& r) const;
    void ChangeEmailAction(ResponseWriter& w, Request& r) const;
    void ChangePasswordAction(ResponseWriter& w, Request& r) const;
    void PreferencesAction(ResponseWriter& w, Request& r) const;
    void ExportAction(ResponseWriter& w, Request& r) const;
    void ActivationMailAction(ResponseWriter& w, Request& r) const;
    void UnsubscribePage(ResponseWriter& w, Request& r) const;
    void UnsubscribeAction(ResponseWriter& w, Request& r) const;
    void MemberApprovalAction(ResponseWriter& w, Request& r) const;

    // Issues and the anonymous vote.
    void IssuesPage(ResponseWriter& w, Request& r) const;
    void CreateIssueAction(ResponseWriter& w, Request& r) const;
    void IssuePage(ResponseWriter& w, Request& r) const;
    void UpdateIssueAction(ResponseWriter& w, Request& r) const;
    void DeleteIssueAction(ResponseWriter& w, Request& r) const;
    void GetIssuePubKey(ResponseWriter& w, Request& r) const;
    void IssueBallots(ResponseWriter& w, Request& r) const;  // streamed
    void BlindSignIssue(ResponseWriter& w, Request& r) const;
    void VoteAction(ResponseWriter& w, Request& r) const;

    // The National Council, read live from the Parliament's service
    // (parliament.cpp). "/parlament/rows" is the vote list the page loads.
    void MembersOfParliamentPage(ResponseWriter& w, Request& r) const;
    void ParliamentVotesPage(ResponseWriter& w, Request& r) const;
    void ParliamentVotesRowsFragment(ResponseWriter& w, Request& r) const;
    void ParliamentVoteDetailPage(ResponseWriter& w, Request& r) const;

    // A whole page: "web/html/" + page + ".page.tmpl" inside the layout. The
    // data record is read in place while the page streams out.
    template <class T>
    void render(ResponseWriter& w, Request& r, int status, std::string_view page,
                const T& data) const {
        renderValue(w, r, status, page, platform::htmltemplate::ToValue(data));
    }
    // A piece of a shown page: "web/html/" + name + ".frag.tmpl".
    template <class T>
    void renderFragment(ResponseWriter& w, Request& r, int status, std::string_view name,
                        const T& data) const {
        renderFragmentValue(w, r, status, name, platform::htmltemplate::ToValue(data));
    }

    // Logs `err` against the request and answers 500.
    void serverError(ResponseWriter& w, Request& r, const platform::Error& err) const;
    // The page scripts' JSON error, {"error": {"code": code, "message": text}};
    // the code (the API's, left out when none) is what a script decides on.
    void jsonError(ResponseWriter& w, Request& r, int status, int code, std::string message) const;

  private:
    // The profile page with the member's record and preferences read anew.
    void renderProfile(ResponseWriter& w, Request& r, int status, ProfileData page) const;
    void renderValue(ResponseWriter& w, Request& r, int status, std::string_view page,
                     const platform::htmltemplate::Value& data) const;
    void renderFragmentValue(ResponseWriter& w, Request& r, int status, std::string_view name,
                             const platform::htmltemplate::Value& data) const;
    [[nodiscard]] platform::Result<std::shared_ptr<const platform::htmltemplate::Set>> fragmentSet(
        std::string_view name) const;
    // A fragment built whole, for a handler that builds it off the loop (the
    // blocking pool), and its answer, written on the loop.
    platform::Result<std::string> fragmentHTML(Request& r, std::string_view name,
                                               const platform::htmltemplate::Value& data) const;
    void writeFragment(ResponseWriter& w, int status, std::string_view html) const;
};

}  // namespace web
