// Who may use the API and how often: the shared fault catcher, limiter,
// authentication and guards over this program's members and permissions.
#include "cmd/molvan/api/api.hpp"

namespace api {

Handler Api::SecurityHeaders(Handler next) const {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
        platform::http::Header& h = w.Headers();
        h.Set("X-Content-Type-Options", "nosniff");
        // A member's answers stay out of shared and browser caches.
        if (r.header.Has("Authorization")) h.Set("Cache-Control", "no-store");
        next(w, r);
    };
}

Handler Api::RecoverPanic(Handler next) const {
    return common::RecoverPanic(*this, std::move(next));
}

Handler Api::RateLimit(Handler next) const {
    return common::RateLimit(App.Config, *this, std::move(next));
}

Handler Api::Authenticate(Handler next) const {
    return common::Authenticate(App.Models, *this, data::AnonymousUser, std::move(next));
}

Handler Api::RequireAuthenticatedUser(Handler next) const {
    return common::RequireAuthenticatedUser<data::User>(*this, std::move(next));
}

Handler Api::RequireActivatedUser(Handler next) const {
    return common::RequireActivatedUser<data::User>(*this, std::move(next));
}

Handler Api::RequirePermission(std::string code, Handler next) const {
    return common::RequirePermission<data::Models, data::User>(App.Models, *this, std::move(code),
                                                               std::move(next));
}

}  // namespace api
