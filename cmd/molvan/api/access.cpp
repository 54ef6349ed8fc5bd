// Who may use the API and how often: the per-client limiter, bearer-token
// authentication, the request's user and the route guards.
#include <any>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cmd/molvan/api/api.hpp"
#include "cmd/molvan/api/bearer.hpp"
#include "platform/ratelimit/ratelimit.hpp"

namespace api {

namespace {

// The key under which Authenticate stores the user; only its address matters.
struct contextKey {
    std::string_view text;
};
constexpr contextKey kUserContextKey{"user"};

// The host of "host:port" or "[host]:port", by the rules of a strict splitter:
// the port must be there, and a bare host may hold no colon.
platform::Result<std::string_view> splitHost(std::string_view hostport) {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return platform::Error("missing port in address");
    std::string_view host;
    size_t rest = 0;  // where brackets may no longer appear
    if (hostport.starts_with('[')) {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos) return platform::Error("missing ']' in address");
        if (close + 1 != colon) {
            return platform::Error(close + 1 < hostport.size() && hostport[close + 1] == ':'
                                       ? "too many colons in address"
                                       : "missing port in address");
        }
        host = hostport.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos) return platform::Error("unexpected '['");
        rest = close + 1;
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return platform::Error("too many colons in address");
        }
        if (host.find('[') != std::string_view::npos) return platform::Error("unexpected '['");
    }
    if (hostport.find(']', rest) != std::string_view::npos)
        return platform::Error("unexpected ']'");
    return host;
}

}  // namespace

void SetUser(Request& r, std::shared_ptr<const data::User> user) {
    r.SetValue(&kUserContextKey, std::move(user));
}

const data::User& GetUser(const Request& r) {
    const std::any* value = r.Value(&kUserContextKey);
    const auto* user = value ? std::any_cast<std::shared_ptr<const data::User>>(value) : nullptr;
    if (user == nullptr || *user == nullptr) {
        throw std::logic_error("missing user value in request context");
    }
    return **user;
}

Handler Api::RateLimit(Handler next) const {
    auto table = std::make_shared<platform::ratelimit::ClientTable>();
    return [this, table = std::move(table), next = std::move(next)](ResponseWriter& w, Request& r) {
        const auto& limits = App.Config.Limiter;
        if (!limits.Enabled) return next(w, r);
        auto host = splitHost(r.remote_addr);
        if (!host) return ServerErrorResponse(w, r, host.error());
        if (!table->Allow(*host, limits.RPS, limits.Burst)) return RateLimitExceededResponse(w, r);
        next(w, r);
    };
}

Handler Api::Authenticate(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        w.Headers().Add("Vary", "Authorization");
        const std::string_view header = r.header.Get("Authorization");
        if (header.empty()) {
            // Shares the one AnonymousUser without owning it: identity is what marks it.
            SetUser(r, std::shared_ptr<const data::User>(std::shared_ptr<void>(),
                                                         &data::AnonymousUser));
            return next(w, r);
        }
        const auto token = bearerToken(header);
        if (!token) return InvalidAuthenticationTokenResponse(w, r);

        auto identity = App.Models.UserIdentities.GetForToken(data::ScopeAuthentication, *token);
        if (!identity) {
            if (identity.error().Is(data::ErrRecordNotFound)) {
                return InvalidAuthenticationTokenResponse(w, r);
            }
            return ServerErrorResponse(w, r, identity.error());
        }
        auto user = App.Models.Users.Get(identity->UserID);
        if (!user) {
            if (user.error().Is(data::ErrRecordNotFound)) return InvalidCredentialsResponse(w, r);
            return ServerErrorResponse(w, r, user.error());
        }
        SetUser(r, std::make_shared<const data::User>(std::move(*user)));
        next(w, r);
    };
}

Handler Api::RequireAuthenticatedUser(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        if (GetUser(r).IsAnonymous()) return AuthenticationRequiredResponse(w, r);
        next(w, r);
    };
}

Handler Api::RequireActivatedUser(Handler next) const {
    return RequireAuthenticatedUser([this, next = std::move(next)](ResponseWriter& w, Request& r) {
        if (!GetUser(r).Activated) return InactiveAccountResponse(w, r);
        next(w, r);
    });
}

Handler Api::RequirePermission(std::string code, Handler next) const {
    return RequireActivatedUser(
        [this, code = std::move(code), next = std::move(next)](ResponseWriter& w, Request& r) {
            // Read on every request, so a role change takes effect at once.
            auto permissions = App.Models.Permissions.GetAllForUser(GetUser(r).ID);
            if (!permissions) return ServerErrorResponse(w, r, permissions.error());
            if (!permissions->Include(code)) return NotPermittedResponse(w, r);
            next(w, r);
        });
}

}  // namespace api
