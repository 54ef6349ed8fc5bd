// Account pages: the visitors' home, registration, activation, the profile,
// the member list and deleting an account.
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvan/web/forms.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/web.hpp"

namespace web {

namespace {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. UsersPage sorts by "id", which is one of its entries.
const std::vector<std::string>& userSortSafelist() {
    static const std::vector<std::string> list{"id", "-id", "name", "-name"};
    return list;
}

// The registration form's fields that a failed post shows again (never the password).
constexpr std::string_view kRegistrationFields[] = {
    "username", "email", "name", "alt_name", "date_of_birth", "country", "phone_number", "address"};

// The form messages for a failed registration, and the faults by field.
std::vector<std::string> registrationErrors(const Web& web, const Request& r,
                                            const platform::Error& err, FormState& state) {
    std::vector<std::string> messages;
    // A validation error can name several fields: its messages go into the list above the form,
    // and addFieldErrors gets the same faults by field. The duplicate cases below concern one
    // field each and put one text in both places.
    if (const auto* v = err.As<common::ValidationError>()) {
        for (const auto& [field, message] : v->Errors) messages.push_back(message);
        addFieldErrors(state, v->Errors);
    } else if (err.Is(data::ErrDuplicateEmail)) {
        messages.emplace_back("Diese E-Mail-Adresse wird bereits verwendet.");
        state.Errors.insert_or_assign("email", FieldError{messages.back(), ""});
    } else if (err.Is(data::ErrDuplicateUser)) {
        messages.emplace_back("Dieser Benutzername wird bereits verwendet.");
        state.Errors.insert_or_assign("username", FieldError{messages.back(), ""});
    } else {
        // An unexpected fault goes to the log in full, while the visitor sees only a general
        // message and no field is marked.
        web.App.LogError(r, err);
        messages.emplace_back("Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.");
    }
    return messages;
}

}  // namespace

void Web::Home(ResponseWriter& w, Request& r) const {
    const auto query = platform::http::QueryValues(r.raw_query);
    // `next` is a view, so the parsed query is kept in a local that lives until the response is
    // written. A target that safeNext refuses is dropped before either the redirect or the page
    // can use it.
    std::string_view next = query.Get("next");
    if (!safeNext(next)) next = {};
    // A signed-in user does not see this page: with an accepted next=/users the answer leads to
    // /users, without one to /issues.
    if (!getUser(r).IsAnonymous()) return redirect(w, r, next.empty() ? "/issues" : next);
    render(w, r, 200, "home_anonymous",
           HomeAnonymousData{.IsDevelopment = App.Config.Env == "development",
                             .Next = std::string(next)});
}

void Web::Register(ResponseWriter& w, Request& r) const {
    RegisterData page{.AuthenticatedUser = &getUser(r)};
    keepValues(page.Form, {}, kRegistrationFields);
    // Set after keepValues, so that the preset country replaces whatever entry the empty form
    // left.
    page.Form.Values.insert_or_assign("country", "AT");
    render(w, r, 200, "register", page);
}

void Web::RegisterUserPage(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    RegisterData page{.AuthenticatedUser = &getUser(r)};
    const auto& f = form->Body;
    // Kept before the first check, so that both failure answers below can show the typed values
    // again.
    keepValues(page.Form, f, kRegistrationFields);
    // A text fault ends the request here with 422, before RegisterUser sees any of the fields.
    if (!form->FaultyField.empty()) {
        page.FormErrors.push_back(textFaultMessage(*form));
        addTextFault(page.Form, *form);
        return render(w, r, 422, "register", page);
    }
    const std::string_view alt_name = f.Get("alt_name");
    // A date that cannot be parsed does not end the request here: RegisterUser gets a default Time
    // in its place. An empty alternative name is passed on as no value, not as an empty string.
    auto born = parseFormDateTime(f.Get("date_of_birth"), "0:00");
    auto registration = App.RegisterUser({
        .ProviderID = data::ProviderLocal,
        .Username = std::string(f.Get("username")),
        .PhoneNumber = std::string(f.Get("phone_number")),
        .Country = std::string(f.Get("country")),
        .Email = std::string(f.Get("email")),
        .Password = std::string(f.Get("password")),
        .Name = std::string(f.Get("name")),
        .AltName = alt_name.empty() ? std::nullopt : std::optional<std::string>(alt_name),
        .DateOfBirth = born.value_or(platform::Time{}),
        .Address = std::string(f.Get("address")),
    });
    if (!registration) {
        // Fills two places: the returned messages go above the form, and the faults by field go
        // into page.Form through the reference.
        page.FormErrors = registrationErrors(*this, r, registration.error(), page.Form);
        return render(w, r, 422, "register", page);
    }
    // The new account is signed in at once with the token from its registration; no separate login
    // follows.
    startSession(w, r, registration->Token);
}

void Web::ActivatePage(ResponseWriter& w, Request& r) const {
    const auto query = platform::http::QueryValues(r.raw_query);
    // Opening the link only puts the token into the page. Activation takes the POST to
    // ActivateUserAction, so merely fetching the link changes nothing.
    render(
        w, r, 200, "activated",
        ActivatedData{.AuthenticatedUser = &getUser(r), .Token = std::string(query.Get("token"))});
}

void Web::ActivateUserAction(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    ActivatedData page{.AuthenticatedUser = &getUser(r)};
    if (!form->FaultyField.empty()) {
        page.FormErrors.push_back(textFaultMessage(*form));
        return render(w, r, 422, "activated", page);
    }
    // Stored in the page first, so that a failed attempt shows the form with its token still in
    // place.
    page.Token = form->Body.Get("token");
    auto user = App.ActivateUser(page.Token);
    if (!user) {
        // An unknown or expired token is an ordinary outcome and is not logged; other errors are
        // logged and answered with a general text.
        if (user.error().Is(data::ErrRecordNotFound)) {
            page.FormErrors.emplace_back("Ungültiger oder abgelaufener Aktivierungstoken.");
        } else {
            App.LogError(r, user.error());
            page.FormErrors.emplace_back(
                "Aktivierung fehlgeschlagen. Bitte versuchen Sie es erneut.");
        }
        return render(w, r, 422, "activated", page);
    }
    redirect(w, r, "/");
}

void Web::UsersPage(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return signInFirst(w, r);
    // The permission before the list: a refusal costs no database work.
    if (!getPermissions(r).Include(data::PermissionUsersRead)) return textError(w, 403);
    // The fixed page size limits the list to 100 users, and with it the number of IDs passed to
    // WithRole below.
    auto users = App.Models.Users.GetAll(
        {.Page = 1, .PageSize = 100, .Sort = "id", .SortSafelist = userSortSafelist()});
    if (!users) return serverError(w, r, users.error());
    // CanManageUsers can be a constant because users without the permission were turned away
    // above. The page holds pointers into `me` and `users`, so both must live until render
    // returns.
    UsersData page{.AuthenticatedUser = &me, .Users = &users->first, .CanManageUsers = true};
    if (App.Config.VoteRequiresApproval) {
        page.Approval = true;
        std::vector<std::int64_t> ids;
        ids.reserve(users->first.size());
        for (const auto& u : users->first) ids.push_back(u.ID);
        // One call covers the whole page instead of one per user. Approved users are entered by
        // their ID as text, for example "7" for 7; a user without an entry is not approved.
        auto approved = App.Models.Accounts.WithRole(ids, data::RoleMember);
        if (!approved) return serverError(w, r, approved.error());
        for (std::int64_t id : *approved) page.Approved.emplace(std::to_string(id), true);
    }
    render(w, r, 200, "users", page);
}

void Web::DeleteUserAction(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    // Answers with a status, not with the sign-in page as UsersPage does: the successful answers
    // here are script redirects, not pages.
    if (me.IsAnonymous()) return textError(w, 401);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    // Deleting one's own account needs no permission; it is checked only for someone else's.
    const bool own = *id == me.ID;
    if (!own && !getPermissions(r).Include(data::PermissionUsersRead)) return textError(w, 403);
    if (auto st = App.Models.Users.Delete(*id); !st) {
        // Deleting an account that is already gone, for example by a second click, gives 404 and
        // is not treated as a server error.
        if (st.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, st.error());
    }
    if (own) {
        // The cookie is cleared only after the deletion succeeded, so a failed attempt leaves the
        // user signed in. It comes before the redirect because it belongs to the same response.
        clearCookie(w);
        return scriptRedirect(w, "/");
    }
    scriptRedirect(w, "/users");
}

}  // namespace web
