// What members do for their own accounts: another activation mail, a lost
// or changed password, a new address, the export of their data, and the
// admins' confirmation of members for votes that need it.
#include <optional>
#include <utility>

#include "cmd/molvan/app/accounts.hpp"
#include "cmd/molvan/app/application.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/validator/validator.hpp"

namespace app {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

namespace json = platform::json;

// Goes into the export as votes_note, so that a member who finds no votes there also finds the
// reason.
constexpr std::string_view kVotesNote =
    "Votes are cast without credentials and no stored row links a vote to a member: the "
    "platform cannot know which ballot is yours, so none is listed. It only records that you "
    "asked for a blind signature on the issues under blind_signatures.";

// Used both when a change is requested and when it is confirmed, since the address can be taken by
// someone else in between.
constexpr std::string_view kMessageInUse = "a user with this email address already exists";

// Wraps one failed field in the same ValidationError that the validators produce, for checks that
// need the store and so run after the validator has finished.
Error invalid(std::string_view key, std::string_view message) {
    return common::ValidationError::New({{std::string(key), std::string(message)}});
}

// The identity whose password matches, or nullopt.
Result<std::optional<data::UserIdentity>> matchingIdentity(const Application& app,
                                                           std::int64_t user_id,
                                                           std::string_view password) {
    auto identities = app.Models.UserIdentities.GetByUser(user_id);
    if (!identities) {
        // A member without any identity simply has no match; callers then report a wrong password
        // instead of a store failure.
        if (identities.error().Is(data::ErrRecordNotFound))
            return std::optional<data::UserIdentity>();
        return identities.error();
    }
    // The first identity whose hash matches wins and is moved out of the list. A hash that cannot
    // be checked ends the search with its error, even if a later identity might have matched.
    for (auto& identity : *identities) {
        auto match = identity.Password.Matches(password);
        if (!match) return match.error();
        if (*match) return std::optional(std::move(identity));
    }
    return std::optional<data::UserIdentity>();
}

// The new password's rules, under "password".
void validateNewPassword(validator::Validator& v, std::string_view password) {
    data::ValidatePasswordPlaintext(v, password);
    // A bcrypt implementation that reads a C string stops at the first NUL, so "abc", NUL, "def"
    // would count as plain "abc". Refusing the character keeps the whole password significant.
    v.Check(password.find('\0') == std::string_view::npos, "password",
            "must not contain NUL characters");
}

// The member of an address, with the identity that tokens name; nullopt when
// the address has no account. Errors are logged: the callers answer nothing.
std::optional<std::pair<data::User, std::int64_t>> accountOf(const Application& app,
                                                             std::string_view email) {
    auto user = app.Models.Users.GetByEmail(email);
    if (!user) {
        // An unknown address is an ordinary case and leaves no log entry; only real store failures
        // do. Both end in nullopt, so the caller cannot tell them apart.
        if (!user.error().Is(data::ErrRecordNotFound)) app.Logger->PrintError(user.error());
        return std::nullopt;
    }
    auto identities = app.Models.UserIdentities.GetByUser(user->ID);
    if (!identities) {
        if (!identities.error().Is(data::ErrRecordNotFound)) {
            app.Logger->PrintError(identities.error());
        }
        return std::nullopt;
    }
    // front() needs at least one identity. This relies on GetByUser reporting ErrRecordNotFound,
    // not an empty list, for a member who has none.
    return std::pair{std::move(*user), identities->front().ID};
}

// Claims the member's one mail of `kind` for this minute; false (and logged
// on failure) when it is spent.
bool claimMail(const Application& app, std::int64_t user_id, std::string_view kind) {
    // The claim is made per member and kind, so an activation mail does not use up the allowance
    // of a password reset. A claim that fails in the store counts as spent: no mail goes out.
    auto claimed = app.Models.Accounts.ClaimMail(user_id, kind, kAccountMailInterval);
    if (!claimed) {
        app.Logger->PrintError(claimed.error());
        return false;
    }
    return *claimed;
}

void send(const Application& app, std::string_view to, std::string_view file,
          const mailer::WelcomeData& data) {
    // Runs inside background work where nobody waits for a result, so a failed delivery is logged
    // with its recipient and not retried here.
    if (auto st = app.Mailer.Send(to, file, data); !st) {
        app.Logger->PrintError(st.error(), {{"recipient", std::string(to)}});
    }
}

// A one-use token of `scope` mailed with `file` to the member's address.
void mailToken(const Application& app, const data::User& user, std::int64_t identity_id,
               std::chrono::nanoseconds validity, std::string_view scope, std::string_view file) {
    // Claimed before the token is made, so repeated requests within the interval create neither
    // tokens nor mails. The claim is not given back if a later step fails; the member then has to
    // wait for the next interval.
    if (!claimMail(app, user.ID, scope)) return;
    auto token = app.Models.Accounts.NewToken(user.ID, identity_id, validity, scope);
    if (!token) return app.Logger->PrintError(token.error());
    send(app, user.Email, file,
         {.UserID = user.ID, .Name = user.Name, .Email = user.Email, .Token = token->Plaintext});
}

}  // namespace

void Application::RequestActivationMail(std::string email) const {
    // Activation tokens exist only in production (registration issues none elsewhere).
    if (Config.Env != "production") return;
    // The lookup itself happens in the background, so the caller gets the same answer whether or
    // not the address has an account. The address is moved into the closure because the parameter
    // is gone by the time the work runs.
    background([this, email = std::move(email)] {
        auto account = accountOf(*this, email);
        if (!account || account->first.Activated) return;
        mailToken(*this, account->first, account->second, kActivationTokenTTL,
                  data::ScopeActivation, "account_activation.tmpl");
    });
}

void Application::RequestPasswordReset(std::string email) const {
    background([this, email = std::move(email)] {
        auto account = accountOf(*this, email);
        // The reverse of the activation mail's test: an account that was never activated gets no
        // reset mail and has to be activated first.
        if (!account || !account->first.Activated) return;
        mailToken(*this, account->first, account->second, kPasswordResetTokenTTL,
                  data::ScopePasswordReset, "password_reset.tmpl");
    });
}

Status Application::ResetPassword(std::string_view token_plaintext,
                                  std::string_view password) const {
    validator::Validator v;
    data::ValidateTokenPlaintext(v, token_plaintext);
    validateNewPassword(v, password);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));
    constexpr std::string_view kBadToken = "invalid or expired password reset token";

    // Looked up before hashing, so that a wrong token costs no bcrypt.
    auto owner = Models.Users.GetForToken(data::ScopePasswordReset, token_plaintext);
    if (!owner) {
        // Unknown, used and expired tokens share one message under "token"; a store failure keeps
        // its own error and is not blamed on the token.
        if (owner.error().Is(data::ErrRecordNotFound)) return invalid("token", kBadToken);
        return owner.error();
    }
    data::PasswordHash pw;
    if (auto st = pw.Set(password); !st) return st.error();
    // Takes the token again rather than the owner found above, so the store decides anew whether
    // it is still valid when the hash is written.
    if (auto st = Models.Accounts.ResetPassword(token_plaintext, pw.hash); !st) {
        // Spent by a simultaneous request between the two reads.
        if (st.error().Is(data::ErrRecordNotFound)) return invalid("token", kBadToken);
        return st.error();
    }
    return {};
}

Status Application::ChangePassword(const data::User& member, std::string_view session_token,
                                   std::string_view current_password,
                                   std::string_view password) const {
    validator::Validator v;
    v.Check(!current_password.empty(), "current_password", "must be provided");
    validateNewPassword(v, password);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    auto identity = matchingIdentity(*this, member.ID, current_password);
    if (!identity) return identity.error();
    // Two levels: the test above catches a failed lookup, this one a lookup that worked but found
    // no matching password.
    if (!*identity) return invalid("current_password", "is incorrect");
    data::PasswordHash pw;
    if (auto st = pw.Set(password); !st) return st.error();
    // The store receives the SHA-256 digest of the session token, not its text. It also gets the
    // identity that matched, so for a member with several it is clear which password was proven.
    const crypto::Digest keep = crypto::SHA256(session_token);
    return Models.Accounts.ChangePassword(member.ID, (*identity)->ID, pw.hash, keep);
}

Status Application::RequestEmailChange(const data::User& member, std::string email,
                                       std::string_view password) const {
    validator::Validator v;
    data::ValidateEmail(v, email);
    v.Check(!password.empty(), "password", "must be provided");
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    auto identity = matchingIdentity(*this, member.ID, password);
    if (!identity) return identity.error();
    if (!*identity) return invalid("password", "is incorrect");
    // The password is checked before this lookup, so only someone who knows it learns whether an
    // address is taken.
    auto holder = Models.Users.GetByEmail(email);  // the own address counts as in use too
    if (holder) return invalid("email", kMessageInUse);
    // Not-found is the way forward here, as it means the address is free; any other error stops
    // the change.
    if (!holder.error().Is(data::ErrRecordNotFound)) return holder.error();

    // Comes after all checks, so a mistyped password or a taken address does not spend the claim.
    // When it is already spent the caller still gets success, but no new token or mail follows.
    if (!claimMail(*this, member.ID, data::ScopeEmailChange)) return {};
    // The new address travels with the token and the account is not touched yet;
    // ConfirmEmailChange makes the switch. A failure here is returned to the caller, as this part
    // still runs in the request.
    auto token = Models.Accounts.NewToken(member.ID, (*identity)->ID, kEmailChangeTokenTTL,
                                          data::ScopeEmailChange, email);
    if (!token) return token.error();
    // Everything is copied or moved into the closure, because `member` is a reference that may be
    // gone when the work runs.
    background([this, old_address = member.Email,
                mail = mailer::WelcomeData{.UserID = member.ID,
                                           .Name = member.Name,
                                           .Email = std::move(email),
                                           .Token = std::move(token->Plaintext)}] {
        // The token goes only to the new address, which proves that the member can read mail
        // there. The old address gets a notice without a token, so its owner hears of the change
        // but cannot confirm it from that mail.
        send(*this, mail.Email, "email_change.tmpl", mail);
        send(*this, old_address, "email_change_notice.tmpl",
             {.UserID = mail.UserID, .Name = mail.Name, .Email = old_address});
    });
    return {};
}

Result<data::User> Application::ConfirmEmailChange(std::string_view token_plaintext) const {
    validator::Validator v;
    data::ValidateTokenPlaintext(v, token_plaintext);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));
    // No member is passed in: the token alone identifies the account and the pending address, so
    // the link also works without a session.
    auto user = Models.Accounts.ConfirmEmail(token_plaintext);
    if (!user) {
        if (user.error().Is(data::ErrRecordNotFound)) {
            return invalid("token", "invalid or expired email change token");
        }
        // The address was free when the change was requested but has been taken since; the store's
        // uniqueness check has the last word.
        if (user.error().Is(data::ErrDuplicateEmail)) return invalid("email", kMessageInUse);
        return user.error();
    }
    return user;
}

Result<AccountExport> Application::ExportAccount(const data::User& member) const {
    AccountExport out;
    // Read afresh instead of copying `member`, so the export shows the stored record. The parts
    // are fetched one after another, and the first failure drops the whole export rather than
    // returning a partial one.
    auto user = Models.Users.Get(member.ID);
    if (!user) return user.error();
    out.User = std::move(*user);
    auto identities = Models.UserIdentities.GetByUser(member.ID);
    // Having no identities is not a failure: the list stays empty and the export goes on.
    if (!identities && !identities.error().Is(data::ErrRecordNotFound)) return identities.error();
    if (identities) out.Identities = std::move(*identities);
    auto permissions = Models.Permissions.GetAllForUser(member.ID);
    if (!permissions) return permissions.error();
    out.Permissions = std::move(*permissions);
    auto tokens = Models.Accounts.Tokens(member.ID);
    if (!tokens) return tokens.error();
    out.Tokens = std::move(*tokens);
    auto signs = Models.Accounts.SignedIssues(member.ID);
    if (!signs) return signs.error();
    out.BlindSignatures = std::move(*signs);
    auto prefs = Models.Accounts.GetPreferences(member.ID);
    if (!prefs) return prefs.error();
    out.Preferences = *prefs;
    auto member_role = Models.Accounts.HasRole(member.ID, data::RoleMember);
    if (!member_role) return member_role.error();
    // Approval has no field of its own; it is the member role, the same one that MayVote tests and
    // SetMemberApproval grants or removes.
    out.Approved = *member_role;
    return out;
}

// Treat the result as borrowing from `data`: keep the export alive and unchanged until the
// document has been written.
json::Object ExportDocument(const AccountExport& data) {
    return json::Object{
        {"user", json::Any::Ref(data.User)},
        {"identities", json::Any::Ref(data.Identities)},
        {"permissions",
         json::Any::Ref(static_cast<const std::vector<std::string>&>(data.Permissions))},
        {"member_approved", data.Approved},
        {"tokens", json::Any::Ref(data.Tokens)},
        {"blind_signatures", json::Any::Ref(data.BlindSignatures)},
        {"preferences", json::Any::Ref(data.Preferences)},
        {"votes_note", kVotesNote},
    };
}

// User 7 gets "molvan-7.json". With only the numeric ID in it, the name needs no escaping in a
// header or file system.
std::string ExportFileName(const AccountExport& data) {
    return "molvan-" + std::to_string(data.User.ID) + ".json";
}

Result<bool> Application::MayVote(const data::User& member) const {
    // With the setting off everyone may vote and the store is not asked, so a missing role does
    // not matter.
    if (!Config.VoteRequiresApproval) return true;
    return Models.Accounts.HasRole(member.ID, data::RoleMember);
}

Status Application::SetMemberApproval(std::int64_t user_id, bool approved) const {
    // Looked up first so that an unknown ID ends in the lookup's error, before any role is written
    // or removed.
    if (auto user = Models.Users.Get(user_id); !user) return user.error();
    if (approved) return Models.Roles.AssignToUser(user_id, data::RoleMember);
    return Models.Accounts.RemoveRole(user_id, data::RoleMember);
}

}  // namespace app
