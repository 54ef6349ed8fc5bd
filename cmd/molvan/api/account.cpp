// What members do for their own accounts: another activation mail, password
// reset and change, a new address, the export, the mail preferences, and the
// admins' confirmation of members.
#include <string>
#include <utility>

#include "cmd/molvan/api/api.hpp"
#include "internal/common/access.hpp"
#include "internal/validator/validator.hpp"

namespace api {

namespace {

namespace json = platform::json;

struct EmailBody {
    std::string email;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("email", &EmailBody::email));
    }
};

struct ResetBody {
    std::string token, password;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("token", &ResetBody::token),
                               json::Field("password", &ResetBody::password));
    }
};

struct ChangePasswordBody {
    std::string current_password, password;
    static constexpr auto JsonFields() {
        using B = ChangePasswordBody;
        return std::make_tuple(json::Field("current_password", &B::current_password),
                               json::Field("password", &B::password));
    }
};

struct ChangeEmailBody {
    std::string email, password;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("email", &ChangeEmailBody::email),
                               json::Field("password", &ChangeEmailBody::password));
    }
};

struct TokenBody {
    std::string token;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("token", &TokenBody::token));
    }
};

// An optional keeps an absent field apart from `false`, so UpdateOwnPreferences can refuse the
// first and store the second.
struct PreferencesBody {
    std::optional<bool> parliament_mails;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("parliament_mails", &PreferencesBody::parliament_mails));
    }
};

// `member` is optional for the same reason: `false` withdraws the role, whereas a body without the
// field must change nothing.
struct RolesBody {
    std::optional<bool> member;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("member", &RolesBody::member));
    }
};

// The last step of the handlers below. An error from WriteJSON goes on to ServerErrorResponse
// instead of being dropped. `headers` stays null except for ExportOwnData, which has one of its
// own to send.
void writeOrFail(const Api& api, ResponseWriter& w, Request& r, int status,
                 const common::Envelope& env, const platform::http::Header* headers = nullptr) {
    if (auto st = common::WriteJSON(w, status, env, headers); !st) {
        api.ServerErrorResponse(w, r, st.error());
    }
}

// A ValidationError answers 422 with its messages, anything else 500.
void failure(const Api& api, ResponseWriter& w, Request& r, const platform::Error& err) {
    // As gives null for an error of another type. ErrRecordNotFound has no branch here and would
    // answer 500, so the handlers that owe a 404 for it test it themselves and do not use this
    // helper.
    if (const auto* invalid = err.As<common::ValidationError>()) {
        return api.FailedValidationResponse(w, r, invalid->Errors);
    }
    api.ServerErrorResponse(w, r, err);
}

// The address rules of both mail requests; false after answering 422.
bool validAddress(const Api& api, ResponseWriter& w, Request& r, const std::string& email) {
    validator::Validator v;
    data::ValidateEmail(v, email);
    if (v.Valid()) return true;
    api.FailedValidationResponse(w, r, v.Errors);
    return false;
}

}  // namespace

// For a caller whose ID is 7, "me" and "7" return 7, "8" answers 403, and "0" or "abc" answers
// 404. By the time nullopt comes back the answer is written, so a handler must return at once and
// write nothing more.
std::optional<std::int64_t> OwnMemberID(const Api& api, ResponseWriter& w, Request& r) {
    const data::User& me = GetUser(r);
    const std::string_view param = r.params.Get("id");
    std::int64_t id = 0;
    if (param == "me") {
        id = me.ID;
    } else if (!common::ParseInt64(param, id) || id < 1) {
        api.NotFoundResponse(w, r);
        return std::nullopt;
    }
    // Compares the two ids without looking the other one up, so the 403 is the same whether or not
    // a member with that id exists.
    if (id != me.ID) {
        api.NotPermittedResponse(w, r);
        return std::nullopt;
    }
    return id;
}

// Answers 400 for an unreadable body and 422 for a malformed address. Past that the 202 is the
// same for every address and its message is conditional, so the caller does not learn whether an
// account exists.
void Api::RequestActivationToken(ResponseWriter& w, Request& r) const {
    EmailBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    if (!validAddress(*this, w, r, in.email)) return;
    // Moves the address out of `in`, so it has to come after validAddress, which still reads it.
    App.RequestActivationMail(std::move(in.email));
    writeOrFail(*this, w, r, 202,
                {{"message",
                  "if an account that is not yet activated has this address, an activation "
                  "mail is on its way"}});
}

// The same steps as RequestActivationToken, with the same silence about whether the address is
// known. Keep the message conditional when changing it, and don't let the outcome of the request
// show in the answer.
void Api::RequestPasswordResetToken(ResponseWriter& w, Request& r) const {
    EmailBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    if (!validAddress(*this, w, r, in.email)) return;
    App.RequestPasswordReset(std::move(in.email));
    writeOrFail(*this, w, r, 202,
                {{"message",
                  "if an activated account has this address, a mail with a link to reset the "
                  "password is on its way"}});
}

// Uses no signed-in user: the token in the body is what identifies the account. Token and password
// are not checked here; when ResetPassword returns a ValidationError, failure turns it into a 422
// with the messages.
void Api::ResetPassword(ResponseWriter& w, Request& r) const {
    ResetBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    if (auto st = App.ResetPassword(in.token, in.password); !st) {
        return failure(*this, w, r, st.error());
    }
    writeOrFail(*this, w, r, 200, {{"message", "password successfully reset"}});
}

// The path is checked before the body is read, so a request for another member's id ends with 403
// whatever it contains.
void Api::ChangeOwnPassword(ResponseWriter& w, Request& r) const {
    if (!OwnMemberID(*this, w, r)) return;
    ChangePasswordBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    // ChangePassword takes the presented token as well as the user, so the header is read again
    // here. Without a token in it the request ends before any password is touched.
    const auto session = common::bearerToken(r.header.Get("Authorization"));
    if (!session) return InvalidAuthenticationTokenResponse(w, r);
    if (auto st = App.ChangePassword(GetUser(r), *session, in.current_password, in.password); !st) {
        return failure(*this, w, r, st.error());
    }
    writeOrFail(*this, w, r, 200, {{"message", "password successfully changed"}});
}

// Only starts the change, hence 202 and not 200. The account keeps its old address until
// ConfirmEmail receives the mailed token. The member's current password travels with the request
// and is passed on to RequestEmailChange.
void Api::ChangeOwnEmail(ResponseWriter& w, Request& r) const {
    if (!OwnMemberID(*this, w, r)) return;
    ChangeEmailBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    if (auto st = App.RequestEmailChange(GetUser(r), std::move(in.email), in.password); !st) {
        return failure(*this, w, r, st.error());
    }
    writeOrFail(*this, w, r, 202,
                {{"message",
                  "a confirmation mail is on its way to the new address; the address changes "
                  "once it is confirmed"}});
}

// Second half of ChangeOwnEmail. It calls neither OwnMemberID nor GetUser, as the token alone says
// whose address changes, so the link can be opened where the member is not signed in.
void Api::ConfirmEmail(ResponseWriter& w, Request& r) const {
    TokenBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    auto user = App.ConfirmEmailChange(in.token);
    if (!user) return failure(*this, w, r, user.error());
    writeOrFail(*this, w, r, 200, {{"user", json::Any::Ref(*user)}});
}

void Api::ExportOwnData(ResponseWriter& w, Request& r) const {
    if (!OwnMemberID(*this, w, r)) return;
    auto data = App.ExportAccount(GetUser(r));
    if (!data) return ServerErrorResponse(w, r, data.error());
    platform::http::Header headers;
    // "attachment" makes a browser save the JSON as a file under this name instead of showing it.
    headers.Set("Content-Disposition",
                "attachment; filename=\"" + app::ExportFileName(*data) + "\"");
    writeOrFail(*this, w, r, 200, app::ExportDocument(*data), &headers);
}

void Api::ReadOwnPreferences(ResponseWriter& w, Request& r) const {
    auto id = OwnMemberID(*this, w, r);
    if (!id) return;
    auto prefs = App.Models.Accounts.GetPreferences(*id);
    if (!prefs) {
        // The member was there when the request was authenticated but may have been deleted since;
        // that is a 404, not a server fault.
        if (prefs.error().Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
        return ServerErrorResponse(w, r, prefs.error());
    }
    writeOrFail(*this, w, r, 200, {{"preferences", json::Any::Ref(*prefs)}});
}

void Api::UpdateOwnPreferences(ResponseWriter& w, Request& r) const {
    auto id = OwnMemberID(*this, w, r);
    if (!id) return;
    PreferencesBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    // Tests whether the field was sent, not its value: `{}` answers 422, while
    // `{"parliament_mails": false}` goes on and switches the mails off.
    if (!in.parliament_mails) {
        return FailedValidationResponse(w, r, {{"parliament_mails", "must be provided"}});
    }
    if (auto st = App.Models.Accounts.SetParliamentMails(*id, *in.parliament_mails); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
        return ServerErrorResponse(w, r, st.error());
    }
    // Built from the value just stored, which saves a second query.
    const data::Preferences prefs{.ParliamentMails = *in.parliament_mails};
    writeOrFail(*this, w, r, 200, {{"preferences", json::Any::Ref(prefs)}});
}

// The permission is looked up before the body is read, so a member without it gets 403 even for a
// malformed body. The lookup runs on each request, so a permission withdrawn in the store counts
// from the next call.
void Api::UpdateUserRoles(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    auto permissions = App.Models.Permissions.GetAllForUser(GetUser(r).ID);
    if (!permissions) return ServerErrorResponse(w, r, permissions.error());
    // The admins' permission: the one that opens the member list.
    if (!permissions->Include(data::PermissionUsersRead)) return NotPermittedResponse(w, r);
    RolesBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    if (!in.member) return FailedValidationResponse(w, r, {{"member", "must be provided"}});
    if (auto st = App.SetMemberApproval(*id, *in.member); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
        return ServerErrorResponse(w, r, st.error());
    }
    // The inner Envelope is a temporary. It lives until the end of this full expression, so it is
    // still there while writeOrFail writes it; don't split the statement.
    writeOrFail(*this, w, r, 200,
                {{"roles", json::Any::Ref(common::Envelope{{"member", *in.member}})}});
}

}  // namespace api
