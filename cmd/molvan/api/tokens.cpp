// Signing in and out: authentication tokens.
#include <string>

#include "cmd/molvan/api/api.hpp"
#include "internal/common/access.hpp"
#include "internal/common/bodies.hpp"
#include "internal/validator/validator.hpp"

namespace api {

void Api::CreateAuthenticationToken(ResponseWriter& w, Request& r) const {
    common::CredentialsBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    // Only presence: the format and length rules would tell which accounts exist.
    validator::Validator v;
    v.Check(!in.email.empty(), "email", "must be provided");
    v.CheckText("email", in.email);
    v.Check(!in.password.empty(), "password", "must be provided");
    if (!v.Valid()) return FailedValidationResponse(w, r, v.Errors);

    auto token = App.LoginUser(in.email, in.password);
    if (!token) {
        if (token.error().Is(data::ErrInvalidCredentials)) return InvalidCredentialsResponse(w, r);
        if (const auto* wait = token.error().As<data::RetryAfter>()) {
            w.Headers().Set("Retry-After", std::to_string(wait->Wait.count()));
            return RateLimitExceededResponse(w, r);
        }
        return ServerErrorResponse(w, r, token.error());
    }
    w.Headers().Set("Cache-Control", "no-store");  // the answer holds the token
    common::Envelope env{{"authentication_token", platform::json::Any::Ref(*token)}};
    if (auto st = common::WriteJSON(w, 201, env); !st) ServerErrorResponse(w, r, st.error());
}

void Api::DeleteAuthenticationToken(ResponseWriter& w, Request& r) const {
    // Authenticate has checked the header already; it is read again here so
    // that exactly the presented token is deleted.
    const auto token = common::bearerToken(r.header.Get("Authorization"));
    if (!token) return InvalidAuthenticationTokenResponse(w, r);
    if (auto st = App.DeleteToken(*token); !st) return ServerErrorResponse(w, r, st.error());
    common::Envelope env{{"message", "authentication token successfully deleted"}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

}  // namespace api
