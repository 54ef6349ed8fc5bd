// Signing in: authentication tokens.
#include <chrono>
#include <string>

#include "cmd/api/application.hpp"
#include "internal/common/bodies.hpp"
#include "internal/validator/validator.hpp"

namespace apiserver {

namespace {

constexpr std::chrono::hours kAuthenticationTokenTTL{24};

}  // namespace

// Every refusal that concerns the credentials themselves goes through invalidCredentialsResponse,
// so the answer does not tell an unknown address from a wrong password.
void Application::createAuthenticationTokenHandler(ResponseWriter& w, Request& r) const {
    common::CredentialsBody in;
    if (auto st = common::ReadJSON(r, in); !st) return badRequestResponse(w, r, st.error());
    // The field rules answer before any credential is looked at.
    validator::Validator v;
    data::ValidateEmail(v, in.email);
    data::ValidatePasswordPlaintext(v, in.password);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);

    auto user = models.Users.GetByEmail(in.email);
    if (!user) {
        if (!user.error().Is(data::ErrRecordNotFound)) {
            return serverErrorResponse(w, r, user.error());
        }
        // Spends a password comparison on an unknown address too, so that the time taken does not
        // give away which addresses have an account.
        data::CompareWithDummyPassword(in.password);
        return invalidCredentialsResponse(w, r);
    }
    // Identities that cannot be read count as none.
    auto identities = models.UserIdentities.GetByUser(user->ID);
    const std::vector<data::UserIdentity> none;
    const data::UserIdentity* match = nullptr;
    // With no identity the loop below compares nothing, so the dummy comparison takes its place;
    // `match` stays null and the request is refused.
    if (!identities || identities->empty()) data::CompareWithDummyPassword(in.password);
    for (const auto& identity : identities ? *identities : none) {
        auto ok = identity.Password.Matches(in.password);
        if (!ok) return serverErrorResponse(w, r, ok.error());
        if (*ok) {
            // Points into `identities`, which lives until the handler returns. The token below is
            // issued for the identity whose password matched, not just for the user.
            match = &identity;
            break;
        }
    }
    if (match == nullptr) return invalidCredentialsResponse(w, r);

    auto token =
        models.Tokens.New(user->ID, match->ID, kAuthenticationTokenTTL, data::ScopeAuthentication);
    if (!token) return serverErrorResponse(w, r, token.error());
    writeJSON(w, r, 201, {{"authentication_token", platform::json::Any::Ref(*token)}});
}

}  // namespace apiserver
