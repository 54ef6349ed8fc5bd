// Who is asking and how often: the web's own limiter, the "session" cookie
// turned into the request's user and permissions, and signing in and out.
#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cmd/molvan/web/forms.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/common/access.hpp"
#include "internal/crypto/crypto.hpp"
#include "platform/http/cookie.hpp"

namespace web {

namespace {

// A key type of the web's own, so its values never meet the API's.
struct ContextKey {
    std::string_view text;
};
// The address of each constant is the key, not its text. Both are local to this file, so other
// code has to go through the functions below to reach the values.
constexpr ContextKey kUserKey{"web_user"};
constexpr ContextKey kPermissionsKey{"web_permissions"};

constexpr std::string_view kSessionCookie = "session";
constexpr std::string_view kDevelopment = "development";

std::shared_ptr<const data::User> anonymous() {
    // Shares the one AnonymousUser without owning it: identity is what marks it.
    return {std::shared_ptr<void>(), &data::AnonymousUser};
}

// Two digits per byte, high half first: 0xa7 gives 10 and 7, so "a7".
std::string hex(const crypto::Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace

// The stored type must stay exactly the one that getUser casts to; with another, the cast yields
// null and the member would count as a visitor.
void setUser(Request& r, std::shared_ptr<const data::User> user) {
    r.SetValue(&kUserKey, std::move(user));
}

// No value, another type or a null pointer all give the anonymous user, so a handler not wrapped
// by AuthenticateCookie sees a visitor. The reference is good until the request ends or setUser
// replaces the user.
const data::User& getUser(const Request& r) {
    const std::any* value = r.Value(&kUserKey);
    const auto* user = value ? std::any_cast<std::shared_ptr<const data::User>>(value) : nullptr;
    return user != nullptr && *user != nullptr ? **user : data::AnonymousUser;
}

void setPermissions(Request& r, data::Permissions permissions) {
    r.SetValue(&kPermissionsKey, std::move(permissions));
}

const data::Permissions& getPermissions(const Request& r) {
    // Static because a reference to it is returned. Without stored permissions nothing is allowed,
    // which also covers visitors.
    static const data::Permissions kNone;
    const std::any* value = r.Value(&kPermissionsKey);
    const auto* permissions = value ? std::any_cast<data::Permissions>(value) : nullptr;
    return permissions != nullptr ? *permissions : kNone;
}

void Web::startSession(ResponseWriter& w, const Request& r, const data::Token& token,
                       std::string_view to) const {
    // The cookie must be set before the redirect writes the answer. Its expiry is rounded down to
    // whole seconds, so it does not outlive the token: 12:00:00.9 becomes 12:00:00. Lax still
    // sends it when a link from a mail is opened, but not with posts from other sites.
    platform::http::SetCookie(
        w, {.name = std::string(kSessionCookie),
            .value = token.Plaintext,
            .path = "/",
            .expires = std::chrono::floor<std::chrono::seconds>(token.Expiry.utc),
            .secure = secureCookies(App.Config),
            .http_only = true,
            .same_site = platform::http::SameSite::kLax});
    redirect(w, r, to);
}

// The raw cookie value, or an empty string without a cookie; it is not validated here.
std::string sessionToken(const Request& r) {
    auto cookie = platform::http::GetCookie(r, kSessionCookie);
    return cookie ? std::string(cookie->value) : std::string();
}

void Web::clearCookie(ResponseWriter& w) const {
    // Name and path must match those in startSession, or the browser would keep the old cookie.
    // The date in 1970 and the negative age both make it expire at once.
    platform::http::SetCookie(w, {.name = std::string(kSessionCookie),
                                  .path = "/",
                                  .expires = std::chrono::sys_seconds{},
                                  .max_age = -1,
                                  .secure = secureCookies(App.Config),
                                  .http_only = true,
                                  .same_site = platform::http::SameSite::kLax});
}

Handler Web::WebRateLimit(Handler next) const {
    // The API's limiter with a table of its own, answering in plain text.
    auto answers = std::make_shared<const common::ErrorResponses>(
        *App.Logger, [](ResponseWriter& w, const common::ErrorAnswer& answer) -> platform::Status {
            textError(w, answer.status);
            return {};
        });
    Handler limited = common::RateLimit(App.Config, *answers, std::move(next));
    // The limiter was given a reference to the answers, not a share in them, so this wrapper keeps
    // them alive for as long as it can be called.
    return
        [answers, limited = std::move(limited)](ResponseWriter& w, Request& r) { limited(w, r); };
}

// Settles the user before next runs: a member, or the anonymous user when the cookie is missing or
// useless. The handler holds this Web, which therefore has to outlive it.
Handler Web::AuthenticateCookie(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        auto cookie = platform::http::GetCookie(r, kSessionCookie);
        if (!cookie) {
            setUser(r, anonymous());
            return next(w, r);
        }
        // The cookie is cleared before next, since headers can no longer be added once next has
        // begun its answer.
        auto drop = [&] {
            clearCookie(w);
            setUser(r, anonymous());
            next(w, r);
        };
        validator::Validator v;
        data::ValidateTokenPlaintext(v, cookie->value);
        // A malformed value is dropped without asking the database.
        if (!v.Valid()) return drop();

        // The identity, its member and the member's permissions in one round trip.
        auto owner =
            App.Models.Users.GetOwnerOfToken(data::ScopeAuthentication, cookie->value, true);
        if (!owner) {
            // Only a token that is not found ends the session. Other failures give 500 and leave
            // the cookie, so a database outage signs nobody out.
            if (owner.error().Is(data::ErrRecordNotFound)) return drop();
            return serverError(w, r, owner.error());
        }
        // A token can belong to an identity without a member; the web treats that as a visitor.
        if (!owner->Member) return drop();
        setUser(r, std::make_shared<const data::User>(std::move(*owner->Member)));
        setPermissions(r, std::move(owner->MemberPermissions));
        next(w, r);
    };
}

void Web::Login(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    std::string_view next = form->Body.Get("next");
    // The form field can hold anything, so the target is checked here again. A refused one becomes
    // empty and leads to "/issues" below.
    if (!safeNext(next)) next = {};
    HomeAnonymousData page{.IsDevelopment = App.Config.Env == kDevelopment,
                           .Next = std::string(next),
                           .Email = std::string(form->Body.Get("email"))};
    if (!form->FaultyField.empty()) {
        page.FormErrors.push_back(textFaultMessage(*form));
        return render(w, r, 422, "home_anonymous", page);
    }
    auto token = App.LoginUser(form->Body.Get("email"), form->Body.Get("password"));
    if (!token) {
        // One sentence for address and password together, so it does not tell which was wrong.
        if (token.error().Is(data::ErrInvalidCredentials)) {
            page.FormErrors.emplace_back("Ungültige E-Mail-Adresse oder Passwort.");
        } else if (const auto* wait = token.error().As<data::RetryAfter>()) {
            // Rounded up to whole minutes: 60 seconds give 119 / 60 = 1, 61 give 120 / 60 = 2. The
            // header keeps the exact seconds.
            const auto minutes = (wait->Wait.count() + 59) / 60;
            w.Headers().Set("Retry-After", std::to_string(wait->Wait.count()));
            page.FormErrors.push_back(
                "Zu viele Anmeldeversuche für diese E-Mail-Adresse. Bitte versuchen Sie es in " +
                (minutes == 1 ? std::string("einer Minute")
                              : std::to_string(minutes) + " Minuten") +
                " erneut.");
            return render(w, r, 429, "home_anonymous", page);
        } else {
            App.LogError(r, token.error());
            page.FormErrors.emplace_back(
                "Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.");
        }
        return render(w, r, 422, "home_anonymous", page);
    }
    startSession(w, r, *token, next.empty() ? "/issues" : next);
}

void Web::DevLogin(ResponseWriter& w, Request& r) const {
    // Outside development the address answers as if it did not exist.
    if (App.Config.Env != kDevelopment) return textError(w, 404);
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return serverError(w, r, suffix.error());
    // Never shown: the member signs in through this cookie only.
    auto password = crypto::RandomBytes(24);
    if (!password) return serverError(w, r, password.error());

    // The eight random bytes become 16 digits that keep the accounts apart; the 24 of the password
    // become 48, within the limits of 8 and 72 bytes.
    const std::string username = "dev-" + hex(*suffix);
    auto registration = App.RegisterUser({
        .ProviderID = data::ProviderLocal,
        .Username = username,
        .PhoneNumber = "+43000000000",
        .Country = "AT",
        .Email = username + "@molvan.test",
        .Password = hex(*password),
        .Name = "Dev User " + hex(*suffix),
        .DateOfBirth = *platform::Time::ParseRFC3339("1990-01-01T00:00:00Z"),
        .Address = "Teststraße 1, 1010 Wien",
    });
    if (!registration) return serverError(w, r, registration.error());
    // The registration already returns a token, so no separate sign-in is needed.
    startSession(w, r, registration->Token);
}

void Web::Logout(ResponseWriter& w, Request& r) const {
    // Deleting the token ends the session on the server too, not just in this browser. Without a
    // cookie the steps below still run, so signing out twice ends the same way.
    if (auto cookie = platform::http::GetCookie(r, kSessionCookie)) {
        (void)App.DeleteToken(cookie->value);  // an unknown token changes nothing
    }
    clearCookie(w);
    redirect(w, r, "/");
}

}  // namespace web
