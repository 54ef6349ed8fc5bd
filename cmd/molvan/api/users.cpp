// Members: registration, the member list, reading and deleting a member, and
// activation with the mailed token.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvan/api/api.hpp"
#include "internal/common/bodies.hpp"
#include "internal/validator/validator.hpp"

namespace api {

namespace {

struct RegisterBody {
    std::int64_t provider_id = 0;
    std::string username, phone_number, country, email, password, name;
    // Optional, so that a member without a second name can be told from one who sent an empty
    // string.
    std::optional<std::string> alt_name;
    platform::Time date_of_birth;
    std::string address;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        using B = RegisterBody;
        return std::make_tuple(
            json::Field("provider_id", &B::provider_id), json::Field("username", &B::username),
            json::Field("phone_number", &B::phone_number), json::Field("country", &B::country),
            json::Field("email", &B::email), json::Field("password", &B::password),
            json::Field("name", &B::name), json::Field("alt_name", &B::alt_name),
            json::Field("date_of_birth", &B::date_of_birth), json::Field("address", &B::address));
    }
};

// The sort values ReadFilters is given for the member list, each column plain and with a leading
// minus. Issues have their own list in data::IssueSortSafelist().
const std::vector<std::string> kUserSortSafelist = {"id",    "-id",    "name",    "-name",
                                                    "email", "-email", "created", "-created"};

}  // namespace

// Checks nothing itself: the input goes to RegisterUser, and what that refuses is translated
// below. On success the 201 holds the new member and a token, under the same key
// CreateAuthenticationToken uses, so the client need not sign in separately.
void Api::CreateUser(ResponseWriter& w, Request& r) const {
    RegisterBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());

    auto reg = App.RegisterUser(app::RegisterUserInput{
        .ProviderID = in.provider_id,
        .Username = std::move(in.username),
        .PhoneNumber = std::move(in.phone_number),
        .Country = std::move(in.country),
        .Email = std::move(in.email),
        .Password = std::move(in.password),
        .Name = std::move(in.name),
        .AltName = std::move(in.alt_name),
        .DateOfBirth = in.date_of_birth,
        .Address = std::move(in.address),
    });
    if (!reg) {
        const auto& err = reg.error();
        if (const auto* invalid = err.As<common::ValidationError>()) {
            return FailedValidationResponse(w, r, invalid->Errors);
        }
        // A taken address or username arrives as a marker error, not as a ValidationError. Each is
        // turned into a 422 under the field it concerns, so a client can show it beside the input
        // like any other validation message; without these branches it would be a 500.
        if (err.Is(data::ErrDuplicateEmail)) {
            return FailedValidationResponse(
                w, r, {{"email", "a user with this email address already exists"}});
        }
        if (err.Is(data::ErrDuplicateUser)) {
            return FailedValidationResponse(
                w, r, {{"username", "a user with this username already exists"}});
        }
        return ServerErrorResponse(w, r, err);
    }
    common::Envelope env{{"user", platform::json::Any::Ref(reg->User)},
                         {"authentication_token", platform::json::Any::Ref(reg->Token)}};
    if (auto st = common::WriteJSON(w, 201, env); !st) ServerErrorResponse(w, r, st.error());
}

// Query parameters are validated before the store is asked, so an error from App.ListUsers is no
// longer the client's doing and answers 500.
void Api::ListUsers(ResponseWriter& w, Request& r) const {
    const auto qs = platform::http::QueryValues(r.raw_query);
    validator::Validator v;
    const data::Filters filters = common::ReadFilters(qs, kUserSortSafelist, v);
    if (!v.Valid()) return FailedValidationResponse(w, r, v.Errors);

    auto page = App.ListUsers(filters);
    if (!page) return ServerErrorResponse(w, r, page.error());
    const auto& [users, metadata] = *page;
    // A page past the last one lists no member: null, not an empty list.
    common::Envelope env{
        {"users", users.empty() ? platform::json::Any() : platform::json::Any::Ref(users)},
        {"metadata", platform::json::Any::Ref(metadata)}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

void Api::ReadUser(ResponseWriter& w, Request& r) const {
    // Members read only their own record, which authentication read in
    // this request already.
    if (!OwnMemberID(*this, w, r)) return;

    // Refers to the user stored in the request, which outlives the write, so no query is needed.
    common::Envelope env{{"user", platform::json::Any::Ref(GetUser(r))}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

// Member 7 may delete account 7 without any permission lookup; for account 8 the caller needs
// PermissionUsersRead. The check comes before the deletion, so a caller without the permission
// gets 403 for every other id and cannot tell existing members from missing ones.
void Api::DeleteUser(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    const data::User& me = GetUser(r);
    if (*id != me.ID) {
        // Another member's account: only for those who may see the member list.
        auto permissions = App.Models.Permissions.GetAllForUser(me.ID);
        if (!permissions) return ServerErrorResponse(w, r, permissions.error());
        if (!permissions->Include(data::PermissionUsersRead)) return NotPermittedResponse(w, r);
    }
    if (auto st = App.DeleteUser(*id); !st) {
        // Reached when the id belongs to no member, for example when a second request for the same
        // account comes after the first has deleted it.
        if (st.error().Is(data::ErrRecordNotFound)) return NotFoundResponse(w, r);
        return ServerErrorResponse(w, r, st.error());
    }
    common::Envelope env{{"message", "user successfully deleted"}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

// The token says which member is activated, so no signed-in user is consulted. Its form is checked
// first, which spares the store a lookup for a string that cannot be a token.
void Api::ActivateUser(ResponseWriter& w, Request& r) const {
    common::ActivationBody in;
    if (auto st = App.ReadJSON(w, r, in); !st) return BadRequestResponse(w, r, st.error());
    validator::Validator v;
    data::ValidateTokenPlaintext(v, in.token);
    if (!v.Valid()) return FailedValidationResponse(w, r, v.Errors);

    auto user = App.ActivateUser(in.token);
    if (!user) {
        const auto& err = user.error();
        // What was not found is the token from the body, not something named by the path, so this
        // is a 422 on "token" and not a 404. One message covers unknown and expired tokens alike.
        if (err.Is(data::ErrRecordNotFound)) {
            return FailedValidationResponse(w, r,
                                            {{"token", "invalid or expired activation token"}});
        }
        // The member's record was changed by someone else in the meantime; the client can send the
        // same request again.
        if (err.Is(data::ErrEditConflict)) return EditConflictResponse(w, r);
        return ServerErrorResponse(w, r, err);
    }
    common::Envelope env{{"user", platform::json::Any::Ref(*user)}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

}  // namespace api
