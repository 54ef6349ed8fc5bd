#pragma once
// Who may use a JSON API and how often: fault catching, the per-client rate
// limit, bearer-token authentication, the request's user and the route guards.
// The member record and its models are the program's own: `Models` needs
// UserIdentities (data::UserIdentityModel), Users.Get(id) and
// Permissions.GetAllForUser(id), or Users.GetOwnerOfToken (data::UserModel),
// which reads the token's member in one statement; its User needs ID, Activated, IsAnonymous().
#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/config.hpp"
#include "internal/common/responses.hpp"
#include "internal/data/errors.hpp"
#include "internal/data/tokens.hpp"

namespace common {

using platform::http::Handler;

// Catches a fault of `next`: "Connection: close" and the 500 answer.
Handler RecoverPanic(const ErrorResponses& answers, Handler next);

// Per-client token buckets under cfg.Limiter, keyed by the peer's host (or,
// from a trusted proxy, the client it forwards); building it starts the
// table's sweeper. `cfg` outlives the handler.
Handler RateLimit(const Config& cfg, const ErrorResponses& answers, Handler next);

// The token of "Bearer <token>" when the header splits at single spaces into
// exactly those two parts and the token is 26 bytes long.
std::optional<std::string_view> bearerToken(std::string_view header);

namespace detail {
// One key per member record type; only its address matters.
template <class User>
inline constexpr char kUserContextKey = 0;
}  // namespace detail

template <class User>
void SetUser(platform::http::Request& r, std::shared_ptr<const User> user) {
    r.SetValue(&detail::kUserContextKey<User>, std::move(user));
}

// Every handler below Authenticate finds a user; its absence is a fault.
template <class User>
const User& GetUser(const platform::http::Request& r) {
    const std::any* value = r.Value(&detail::kUserContextKey<User>);
    const auto* user = value ? std::any_cast<std::shared_ptr<const User>>(value) : nullptr;
    if (user == nullptr || *user == nullptr) {
        throw std::logic_error("missing user value in request context");
    }
    return **user;
}

// Resolves the bearer token into the request's user, `anonymous` without one.
template <class Models, class User>
Handler Authenticate(const Models& models, const ErrorResponses& answers, const User& anonymous,
                     Handler next) {
    using platform::http::Request;
    using platform::http::ResponseWriter;
    return [&models, &answers, &anonymous, next = std::move(next)](ResponseWriter& w, Request& r) {
        w.Headers().Add("Vary", "Authorization");
        const std::string_view header = r.header.Get("Authorization");
        if (header.empty()) {
            // Shares the one anonymous record without owning it: identity is what marks it.
            SetUser<User>(r, std::shared_ptr<const User>(std::shared_ptr<void>(), &anonymous));
            return next(w, r);
        }
        const auto token = bearerToken(header);
        if (!token) return answers.InvalidAuthenticationTokenResponse(w, r);

        if constexpr (requires {
                          models.Users.GetOwnerOfToken(data::ScopeAuthentication, *token, false);
                      }) {
            // The identity and its member in one round trip.
            auto owner = models.Users.GetOwnerOfToken(data::ScopeAuthentication, *token, false);
            if (!owner) {
                if (owner.error().Is(data::ErrRecordNotFound)) {
                    return answers.InvalidAuthenticationTokenResponse(w, r);
                }
                return answers.ServerErrorResponse(w, r, owner.error());
            }
            if (!owner->Member) return answers.InvalidCredentialsResponse(w, r);
            SetUser<User>(r, std::make_shared<const User>(std::move(*owner->Member)));
        } else {
            auto identity = models.UserIdentities.GetForToken(data::ScopeAuthentication, *token);
            if (!identity) {
                if (identity.error().Is(data::ErrRecordNotFound)) {
                    return answers.InvalidAuthenticationTokenResponse(w, r);
                }
                return answers.ServerErrorResponse(w, r, identity.error());
            }
            auto user = models.Users.Get(identity->UserID);
            if (!user) {
                if (user.error().Is(data::ErrRecordNotFound)) {
                    return answers.InvalidCredentialsResponse(w, r);
                }
                return answers.ServerErrorResponse(w, r, user.error());
            }
            SetUser<User>(r, std::make_shared<const User>(std::move(*user)));
        }
        next(w, r);
    };
}

template <class User>
Handler RequireAuthenticatedUser(const ErrorResponses& answers, Handler next) {
    return [&answers, next = std::move(next)](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) {
        if (GetUser<User>(r).IsAnonymous()) return answers.AuthenticationRequiredResponse(w, r);
        next(w, r);
    };
}

template <class User>
Handler RequireActivatedUser(const ErrorResponses& answers, Handler next) {
    return RequireAuthenticatedUser<User>(
        answers, [&answers, next = std::move(next)](platform::http::ResponseWriter& w,
                                                    platform::http::Request& r) {
            if (!GetUser<User>(r).Activated) return answers.InactiveAccountResponse(w, r);
            next(w, r);
        });
}

template <class Models, class User>
Handler RequirePermission(const Models& models, const ErrorResponses& answers, std::string code,
                          Handler next) {
    return RequireActivatedUser<User>(
        answers, [&models, &answers, code = std::move(code), next = std::move(next)](
                     platform::http::ResponseWriter& w, platform::http::Request& r) {
            // Read on every request, so a change of permissions takes effect at once.
            auto permissions = models.Permissions.GetAllForUser(GetUser<User>(r).ID);
            if (!permissions) return answers.ServerErrorResponse(w, r, permissions.error());
            if (!permissions->Include(code)) return answers.NotPermittedResponse(w, r);
            next(w, r);
        });
}

}  // namespace common
