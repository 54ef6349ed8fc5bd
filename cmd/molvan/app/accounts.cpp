/*
 * Registers, activates, signs in and removes members on top of the data models. Registration
 * checks the input, hashes the password, stores user and identity, assigns a role and ends with an
 * authentication token, so a new member is signed in at once. Sign-in asks the failure counter
 * first, then compares the password, then updates the counter. Config.Env decides whether a new
 * account starts active, which role it gets and whether an activation mail goes out.
 */
#include "cmd/molvan/app/accounts.hpp"

#include <utility>

#include "cmd/molvan/app/application.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/validator/validator.hpp"

namespace app {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Both names are compared exactly. With an Env such as "Production" neither matches: the member
// starts inactive as a viewer, and no activation mail is sent.
constexpr std::string_view kDevelopment = "development";
constexpr std::string_view kProduction = "production";

// The password rules that the identity check applies once the hash is there.
// Checked before hashing, so that input that fails anyway costs no bcrypt.
void validateRegistration(validator::Validator& v, const RegisterUserInput& in) {
    v.CheckText("username", in.Username);
    v.CheckText("phone_number", in.PhoneNumber);
    v.CheckText("country", in.Country);
    v.CheckText("name", in.Name);
    // An absent alt_name is allowed; one that is present must pass the same text check as the
    // other fields.
    if (in.AltName) v.CheckText("alt_name", *in.AltName);
    v.CheckText("address", in.Address);
    data::ValidateEmail(v, in.Email);
    // RegisterUserInput starts with ProviderID 0, so a caller that leaves it unset is refused
    // here.
    v.Check(in.ProviderID == data::ProviderLocal, "provider_id", "must be 1");
    data::ValidatePasswordPlaintext(v, in.Password);
    // bcrypt ends the text at a NUL byte; such a password would match a prefix of itself.
    v.Check(in.Password.find('\0') == std::string::npos, "password",
            "must not contain NUL characters");
}

}  // namespace

Result<Registration> Application::RegisterUser(RegisterUserInput input) const {
    validator::Validator v;
    validateRegistration(v, input);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    const bool development = Config.Env == kDevelopment;
    // Only the profile fields are moved out of the input. Password and Username stay in place
    // because the identity below still needs them.
    data::User user{
        .Email = std::move(input.Email),
        .PhoneNumber = std::move(input.PhoneNumber),
        .Country = std::move(input.Country),
        .Name = std::move(input.Name),
        .AltName = std::move(input.AltName),
        .DateOfBirth = input.DateOfBirth,
        .Address = std::move(input.Address),
        .Activated = development,
    };
    data::UserIdentity identity{.ProviderID = input.ProviderID,
                                .ProviderUserID = std::move(input.Username)};
    // Must come before ValidateUserIdentity, which looks at the finished hash.
    if (auto st = identity.Password.Set(input.Password); !st) return st.error();
    // The first check left `v` without errors, so whatever it holds now comes from the identity.
    data::ValidateUserIdentity(v, identity);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    // Nothing else here sets user.ID and identity.ID, yet the role and the tokens below use them:
    // the transaction has to fill them in.
    if (auto st = Models.Users.ExecuteRegistrationTx(user, identity); !st) return st.error();
    // From here on the member stays registered whatever fails.
    const std::string_view role = development ? data::RoleAdmin : data::RoleViewer;
    if (auto st = Models.Roles.AssignToUser(user.ID, role); !st) return st.error();

    if (Config.Env == kProduction) {
        auto activation =
            Models.Tokens.New(user.ID, identity.ID, kActivationTokenTTL, data::ScopeActivation);
        if (!activation) return activation.error();
        // The mail data is put together before the task starts, since `user` is moved into the
        // result below, possibly while the task still runs. The task uses Config, Models and
        // Mailer through `this`, so the Application must outlive it.
        background([this, mail = mailer::WelcomeData{.UserID = user.ID,
                                                     .Name = user.Name,
                                                     .Email = user.Email,
                                                     .Token = std::move(activation->Plaintext)}] {
            // Counts as this minute's activation mail: a request for another waits.
            if (auto st = Models.Accounts.ClaimMail(mail.UserID, data::ScopeActivation,
                                                    kAccountMailInterval);
                !st) {
                // A failed claim is only logged, and the mail still goes out.
                Logger->PrintError(st.error());
            }
            const char* file =
                Config.MailLanguage == "de" ? "user_welcome_de.tmpl" : "user_welcome.tmpl";
            // The request may be answered by now, so a failed send can only be logged; the
            // registration stands.
            if (auto st = Mailer.Send(mail.Email, file, mail); !st) {
                Logger->PrintError(st.error());
            }
        });
    }

    auto token =
        Models.Tokens.New(user.ID, identity.ID, kAuthenticationTokenTTL, data::ScopeAuthentication);
    if (!token) return token.error();
    return Registration{std::move(user), std::move(*token)};
}

// The activation tokens go last. If the update fails they remain, and the same link can be tried
// again; if their deletion fails, the caller gets an error although the account is already active.
Result<data::User> Application::ActivateUser(std::string_view token_plaintext) const {
    auto user = Models.Users.GetForToken(data::ScopeActivation, token_plaintext);
    if (!user) return user.error();
    user->Activated = true;
    if (auto st = Models.Users.Update(*user); !st) return st.error();
    if (auto st = Models.Tokens.DeleteAllForUser(data::ScopeActivation, user->ID); !st) {
        return st.error();
    }
    return user;
}

namespace {

// ErrInvalidCredentials for an unknown e-mail and a wrong password alike.
Result<data::Token> checkCredentials(const data::Models& models, std::string_view email,
                                     std::string_view password) {
    auto user = models.Users.GetByEmail(email);
    if (!user) {
        // Other failures pass through unchanged, so LoginUser does not count them as wrong
        // passwords.
        if (!user.error().Is(data::ErrRecordNotFound)) return user.error();
        // Spends the work of a password comparison although there is nothing to compare, so that a
        // quick refusal does not reveal an unknown address.
        data::CompareWithDummyPassword(password);
        return data::ErrInvalidCredentials;
    }
    auto identities = models.UserIdentities.GetByUser(user->ID);
    if (!identities) {
        if (!identities.error().Is(data::ErrRecordNotFound)) return identities.error();
        // A member removed between the two reads has no identity left to match.
        data::CompareWithDummyPassword(password);
        return data::ErrInvalidCredentials;
    }
    // The first identity whose password matches gets the token, and later ones are not tried. An
    // error during a comparison ends the sign-in instead of moving on to the next identity.
    for (const auto& identity : *identities) {
        auto match = identity.Password.Matches(password);
        if (!match) return match.error();
        if (*match) {
            return models.Tokens.New(user->ID, identity.ID, kAuthenticationTokenTTL,
                                     data::ScopeAuthentication);
        }
    }
    return data::ErrInvalidCredentials;
}

}  // namespace

Result<data::Token> Application::LoginUser(std::string_view email,
                                           std::string_view password) const {
    const auto& throttle = Config.LoginThrottle;
    // Runs before any password work: an address out of tries is refused even with the right
    // password.
    if (auto st = Models.SignInAttempts.Check(email, throttle.MaxFailures); !st) return st.error();
    auto token = checkCredentials(Models, email, password);
    if (token) {
        (void)Models.SignInAttempts.Clear(email);  // a count left behind only means fewer tries
    } else if (token.error().Is(data::ErrInvalidCredentials)) {
        // If the failure cannot be counted, that error is returned in place of
        // ErrInvalidCredentials. Errors of any other kind leave the count as it was.
        if (auto st = Models.SignInAttempts.CountFailure(email, throttle.Window); !st) {
            return st.error();
        }
    }
    return token;
}

Status Application::DeleteToken(std::string_view token_plaintext) const {
    // The model deletes by SHA-256 digest, so the plaintext token goes no further than this
    // function.
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    return Models.Tokens.Delete(digest);
}

Result<data::User> Application::GetUser(std::int64_t id) const { return Models.Users.Get(id); }

Result<std::pair<std::vector<data::User>, data::Metadata>> Application::ListUsers(
    const data::Filters& filters) const {
    return Models.Users.GetAll(filters);
}

Status Application::DeleteUser(std::int64_t id) const { return Models.Users.Delete(id); }

}  // namespace app
