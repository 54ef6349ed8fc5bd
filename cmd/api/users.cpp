// Members: registration, deletion and activation with the mailed token.
#include <chrono>
#include <string>
#include <vector>

#include "cmd/api/application.hpp"
#include "internal/common/bodies.hpp"
#include "internal/common/fault.hpp"
#include "internal/validator/validator.hpp"

namespace apiserver {

namespace json = platform::json;

namespace {

constexpr std::chrono::hours kActivationTokenTTL{72};

struct RegisterBody {
    std::int64_t provider_id = 0;
    std::string username, email, password, name, alt_name;

    // Pairs each JSON key with its member; the keys are the request's public names, so renaming a
    // member must leave the string alone.
    static constexpr auto JsonFields() {
        using B = RegisterBody;
        return std::make_tuple(
            json::Field("provider_id", &B::provider_id), json::Field("username", &B::username),
            json::Field("email", &B::email), json::Field("password", &B::password),
            json::Field("name", &B::name), json::Field("alt_name", &B::alt_name));
    }
};

// The identity's rules: the local provider, its login name and the password.
void validateIdentity(validator::Validator& v, const data::UserIdentity& identity,
                      std::string_view password) {
    v.Check(identity.ProviderID == data::ProviderLocal, "provider_id", "must be 1");
    // The login name's rules apply to the local provider alone. Another provider has already
    // failed the check above, and complaints about its user name would only mislead.
    if (identity.ProviderID == data::ProviderLocal) {
        v.Check(!identity.ProviderUserID.empty(), "username", "must be provided");
        // size() counts bytes, not letters: 300 letters of two UTF-8 bytes each make 600 bytes and
        // are refused.
        v.Check(identity.ProviderUserID.size() <= 500, "username",
                "must not be more than 500 bytes long");
    }
    data::ValidatePasswordPlaintext(v, password);
    // bcrypt ends the text at a NUL byte; such a password would match a prefix of itself.
    v.Check(password.find('\0') == std::string_view::npos, "password",
            "must not contain NUL characters");
}

}  // namespace

// Registers a member in a fixed order: decode, validate, hash, store user and identity, grant the
// first permission, create the activation token, queue the mail, answer 201. The cheap checks come
// first, and nothing is stored before all of them pass.
void Application::createUserHandler(ResponseWriter& w, Request& r) const {
    RegisterBody in;
    if (auto st = common::ReadJSON(r, in); !st) return badRequestResponse(w, r, st.error());

    // "alt_name" is present even when empty: it is never null after registration.
    User user{.Email = std::move(in.email),
              .Name = std::move(in.name),
              .AltName = {std::move(in.alt_name), true}};
    // The password is not part of this initialisation: the identity gets it only from
    // Password.Set, after validation.
    data::UserIdentity identity{.ProviderID = in.provider_id,
                                .ProviderUserID = std::move(in.username)};

    validator::Validator v;
    data::ValidateEmail(v, user.Email);
    // A bad address is answered by itself; problems with the other fields are reported only once
    // the address passes.
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);
    // Text the database cannot store is a broken rule, not a server error.
    v.CheckText("username", identity.ProviderUserID);
    v.CheckText("name", user.Name);
    v.CheckText("alt_name", user.AltName.String);
    // Checked before hashing: input that fails anyway costs no bcrypt.
    validateIdentity(v, identity, in.password);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);
    // The password is the one text not moved out of `in` above, because both validateIdentity and
    // this call still have to read it.
    if (auto st = identity.Password.Set(in.password); !st) {
        return serverErrorResponse(w, r, st.error());
    }

    // Neither user.ID nor identity.ID is set anywhere in this function; the permission, the token
    // and the mail below rely on this call having filled them in. The two duplicate errors become
    // field errors, so the client learns which value to change.
    if (auto st = models.Users.ExecuteRegistrationTx(user, identity); !st) {
        if (st.error().Is(data::ErrDuplicateEmail)) {
            return failedValidationResponse(
                w, r, {{"email", "a user with this email address already exists"}});
        }
        if (st.error().Is(data::ErrDuplicateUser)) {
            return failedValidationResponse(
                w, r, {{"username", "a user with this username already exists"}});
        }
        return serverErrorResponse(w, r, st.error());
    }
    // From here on the member stays registered whatever fails.
    const std::vector<std::string> codes{std::string(data::PermissionIssuesRead)};
    if (auto st = models.Permissions.AddForUser(user.ID, codes); !st) {
        return serverErrorResponse(w, r, st.error());
    }
    // Bound to the new identity as well as the user, and of activation scope, the scope that
    // activateUserHandler looks up.
    auto token =
        models.Tokens.New(user.ID, identity.ID, kActivationTokenTTL, data::ScopeActivation);
    if (!token) return serverErrorResponse(w, r, token.error());

    // The mail is sent apart from the answer, so a slow or failing mail server does not hold up
    // the registration; a failure is only logged. The lambda holds its own WelcomeData because
    // `user` and `token` are locals of this handler and may be gone when it runs. Since it also
    // captures `this`, the Application must outlive the task.
    common::background(*logger, [this, mail = mailer::WelcomeData{.UserID = user.ID,
                                                                  .Name = user.Name,
                                                                  .Email = user.Email,
                                                                  .Token = token->Plaintext}] {
        if (auto st = mailer.Send(mail.Email, "user_welcome.tmpl", mail); !st) {
            logger->PrintError(st.error());
        }
    });
    writeJSON(w, r, 201, {{"user", json::Any::Ref(user)}});
}

// Members may delete their own account without any permission; the permission query is made only
// when the id in the path is another's.
void Application::deleteUserHandler(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return notFoundResponse(w, r);
    const User& me = common::GetUser<User>(r);
    if (*id != me.ID) {
        // Another member's account: only for those who may see the member list.
        auto permissions = models.Permissions.GetAllForUser(me.ID);
        if (!permissions) return serverErrorResponse(w, r, permissions.error());
        if (!permissions->Include(data::PermissionUsersRead)) return notPermittedResponse(w, r);
    }
    if (auto st = models.Users.Delete(*id); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return notFoundResponse(w, r);
        return serverErrorResponse(w, r, st.error());
    }
    writeJSON(w, r, 200, {{"message", "user successfully deleted"}});
}

// Turns a mailed token into an activated account: find the user by token, set the flag, store it,
// then remove the activation tokens.
void Application::activateUserHandler(ResponseWriter& w, Request& r) const {
    common::ActivationBody in;
    if (auto st = common::ReadJSON(r, in); !st) return badRequestResponse(w, r, st.error());
    validator::Validator v;
    data::ValidateTokenPlaintext(v, in.token);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);

    auto user = models.Users.GetForToken(data::ScopeActivation, in.token);
    if (!user) {
        // An unknown token is the client's mistake and is reported on the field; other lookup
        // errors are the server's.
        if (user.error().Is(data::ErrRecordNotFound)) {
            return failedValidationResponse(w, r,
                                            {{"token", "invalid or expired activation token"}});
        }
        return serverErrorResponse(w, r, user.error());
    }
    user->Activated = true;
    if (auto st = models.Users.Update(*user); !st) {
        if (st.error().Is(data::ErrEditConflict)) return editConflictResponse(w, r);
        return serverErrorResponse(w, r, st.error());
    }
    // Comes after the update on purpose: if storing the flag fails, the token still exists and the
    // member can try again. All the user's activation tokens go, not just the one presented.
    if (auto st = models.Tokens.DeleteAllForUser(data::ScopeActivation, user->ID); !st) {
        return serverErrorResponse(w, r, st.error());
    }
    writeJSON(w, r, 200, {{"user", json::Any::Ref(*user)}});
}

}  // namespace apiserver
