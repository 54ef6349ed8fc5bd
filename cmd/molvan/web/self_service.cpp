// Members' own accounts in the browser: a lost password, a new address, a
// changed password, the Parliament-mail switch, the data export, the
// unsubscribe link of the Parliament mails, and the admins' confirmation of
// members for votes that need it.
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvan/web/forms.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/validator/validator.hpp"

namespace web {

namespace {

namespace ht = platform::htmltemplate;

// The simple account pages: a form, its errors, and what happened (Notice).
struct AccountFormData {
    // Borrowed from the request, not owned. The handlers below set it from getUser, so a visitor
    // is the anonymous user here, not null.
    const data::User* AuthenticatedUser = nullptr;
    std::vector<std::string> FormErrors;
    std::string Notice;
    // Taken from the link's query when the page opens and from the form when it is posted, so a
    // page shown again after an error still has it.
    std::string Token;
    std::string Email;
};

// The unnamed pointer only selects this overload by type and is never read. The table is built on
// the first call and then shared. The strings are the names templates see, so a rename has to
// reach them too.
const ht::RecordType& TemplateRecord(const AccountFormData*) {
    static const ht::RecordType t =
        ht::Fields<AccountFormData>("AccountFormData")
            .Field("AuthenticatedUser", &AccountFormData::AuthenticatedUser)
            .Field("FormErrors", &AccountFormData::FormErrors)
            .Field("Notice", &AccountFormData::Notice)
            .Field("Token", &AccountFormData::Token)
            .Field("Email", &AccountFormData::Email);
    return t;
}

constexpr std::string_view kGeneralError =
    "Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.";
constexpr std::string_view kMismatch = "Die beiden Passwörter stimmen nicht überein.";

// The German sentence for a field rule that the services report in English.
std::string german(std::string_view field, std::string_view message) {
    // Whatever the rule was, the member can only ask for a new link, so the message is not looked
    // at.
    if (field == "token") {
        return "Der Link ist ungültig, abgelaufen oder wurde schon verwendet. Fordern Sie bitte "
               "einen neuen an.";
    }
    if (field == "current_password") {
        return message == "is incorrect" ? "Das bisherige Passwort ist falsch."
                                         : "Bitte geben Sie Ihr bisheriges Passwort ein.";
    }
    // Messages are matched by their exact English words. What matches neither case below is taken
    // to mean that the address is in use, so a new rule for this field needs a branch of its own.
    if (field == "email") {
        if (message == "must be provided") return "Bitte geben Sie eine E-Mail-Adresse ein.";
        if (message == "must be a valid email address") {
            return "Bitte geben Sie eine gültige E-Mail-Adresse ein.";
        }
        return "Diese E-Mail-Adresse wird bereits verwendet.";
    }
    // Here too the last sentence stands for whatever is left over, so a further password rule must
    // be matched before it.
    if (field == "password") {
        if (message == "is incorrect") return "Das Passwort ist falsch.";
        if (message == "must be provided") return "Bitte geben Sie ein Passwort ein.";
        if (message == "must be at least 8 bytes long") {
            return "Das Passwort muss mindestens 8 Zeichen lang sein.";
        }
        if (message == "must not be more than 72 bytes long") {
            return "Das Passwort darf höchstens 72 Bytes lang sein.";
        }
        return "Das Passwort darf keine NUL-Zeichen enthalten.";
    }
    // An unknown field keeps the service's own words, which shows an untranslated message rather
    // than none.
    return std::string(message);
}

// The form messages of a failure; anything but a ValidationError is logged.
std::vector<std::string> messagesOf(const Web& web, const Request& r, const platform::Error& err) {
    std::vector<std::string> out;
    // One sentence for each failed field, in the order of the error's own collection. These are
    // the member's mistakes, so they are not logged.
    if (const auto* v = err.As<common::ValidationError>()) {
        for (const auto& [field, message] : v->Errors) out.push_back(german(field, message));
        return out;
    }
    // The details go to the log only; the page gets a general sentence that gives nothing away
    // about the cause.
    web.App.LogError(r, err);
    out.emplace_back(kGeneralError);
    return out;
}

// Notices after a change on the profile, named by the redirect's "done".
std::string profileNotice(std::string_view done) {
    // The value comes from the URL and is only compared, never shown. An unknown or missing one
    // gives an empty notice.
    if (done == "email") {
        return "Wir haben Ihnen einen Bestätigungslink an die neue Adresse geschickt. Bis Sie "
               "ihn öffnen, bleibt Ihre bisherige Adresse gültig.";
    }
    if (done == "email-confirmed") return "Ihre neue E-Mail-Adresse ist bestätigt.";
    if (done == "password") {
        return "Ihr Passwort ist geändert. Andere Anmeldungen Ihres Kontos sind beendet.";
    }
    if (done == "password-reset") return "Ihr neues Passwort gilt. Sie sind angemeldet.";
    if (done == "preferences") return "Ihre Einstellungen sind gespeichert.";
    return {};
}

}  // namespace

// --- the profile and its sections --------------------------------------------

void Web::ProfilePage(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return signInFirst(w, r);
    const auto query = platform::http::QueryValues(r.raw_query);
    renderProfile(w, r, 200, ProfileData{.Notice = profileNotice(query.Get("done"))});
}

// Takes the page by value with just the caller's notice or errors set and fills in the rest, so
// that the plain view and each failed change show the same complete profile.
void Web::renderProfile(ResponseWriter& w, Request& r, int status, ProfileData page) const {
    const data::User& me = getUser(r);
    // Fetched again by ID rather than taken from the request's user; an account gone in the
    // meantime gives 404.
    auto user = App.Models.Users.Get(me.ID);
    if (!user) {
        if (user.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, user.error());
    }
    auto prefs = App.Models.Accounts.GetPreferences(me.ID);
    if (!prefs) return serverError(w, r, prefs.error());
    page.AuthenticatedUser = &me;
    // Points into the local result above, so the page has to be rendered before this function
    // returns.
    page.User = &*user;
    page.ParliamentMails = prefs->ParliamentMails;
    render(w, r, status, "profile", page);
}

// The order shared with the password change: visitors go home, an unreadable form gets 400, a
// faulty text field 422, and only then is the service called. Errors go into the section's own
// list, so they appear beside the form that caused them.
void Web::ChangeEmailAction(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return redirect(w, r, "/");
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    if (!form->FaultyField.empty()) {
        return renderProfile(w, r, 422, {.EmailErrors = {textFaultMessage(*form)}});
    }
    auto st = App.RequestEmailChange(me, std::string(form->Body.Get("email")),
                                     form->Body.Get("password"));
    // Broken rules and unexpected failures both end here with 422; messagesOf decides which
    // sentence is shown and what is logged.
    if (!st) return renderProfile(w, r, 422, {.EmailErrors = messagesOf(*this, r, st.error())});
    // The 303 makes the browser load the profile with a GET, so a reload does not post the change
    // again. "done" picks the notice there.
    redirect(w, r, "/users/me?done=email");
}

void Web::ChangePasswordAction(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return redirect(w, r, "/");
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    if (!form->FaultyField.empty()) {
        return renderProfile(w, r, 422, {.PasswordErrors = {textFaultMessage(*form)}});
    }
    const auto& f = form->Body;
    // Has to be compared here, since the service receives a single new password and could not
    // notice a typing error.
    if (f.Get("password") != f.Get("password_confirm")) {
        return renderProfile(w, r, 422, {.PasswordErrors = {std::string(kMismatch)}});
    }
    // The session token tells the service which sign-in made the request; the notice shown
    // afterwards says that the others have ended.
    auto st = App.ChangePassword(me, sessionToken(r), f.Get("current_password"), f.Get("password"));
    if (!st) return renderProfile(w, r, 422, {.PasswordErrors = messagesOf(*this, r, st.error())});
    redirect(w, r, "/users/me?done=password");
}

void Web::PreferencesAction(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return redirect(w, r, "/");
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    // An unchecked box sends nothing.
    const bool on = form->Body.Has("parliament_mails");
    // Whether the field is there decides, not its value, so there is no check for a faulty text
    // field as in the other actions.
    if (auto st = App.Models.Accounts.SetParliamentMails(me.ID, on); !st) {
        return serverError(w, r, st.error());
    }
    redirect(w, r, "/users/me?done=preferences");
}

// Answers with JSON that the browser saves as a file: "attachment" keeps it from opening the data
// in place of the page.
void Web::ExportAction(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return redirect(w, r, "/");
    auto data = App.ExportAccount(me);
    if (!data) return serverError(w, r, data.error());
    platform::http::Header headers;
    headers.Set("Content-Disposition",
                "attachment; filename=\"" + app::ExportFileName(*data) + "\"");
    if (auto st = common::WriteJSON(w, 200, app::ExportDocument(*data), &headers); !st) {
        serverError(w, r, st.error());
    }
}

// --- a lost password -----------------------------------------------------------

void Web::PasswordForgotPage(ResponseWriter& w, Request& r) const {
    render(w, r, 200, "password_forgot", AccountFormData{.AuthenticatedUser = &getUser(r)});
}

void Web::PasswordForgotAction(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    // The address goes back to the page with either answer, so a mistyped one need not be lost.
    AccountFormData page{.AuthenticatedUser = &getUser(r),
                         .Email = std::string(form->Body.Get("email"))};
    validator::Validator v;
    data::ValidateEmail(v, page.Email);
    // A faulty field and a malformed address give the same sentence. Only the form of the address
    // is judged here, so 422 says nothing about accounts.
    if (!form->FaultyField.empty() || !v.Valid()) {
        page.FormErrors.emplace_back("Bitte geben Sie eine gültige E-Mail-Adresse ein.");
        return render(w, r, 422, "password_forgot", page);
    }
    // What comes of the request is not used here. The 45 minutes in the notice are plain text and
    // have to follow the lifetime of the token.
    App.RequestPasswordReset(page.Email);
    // The same words for every address: they must not tell which have accounts.
    page.Notice =
        "Falls zu dieser Adresse ein aktiviertes Konto gehört, ist eine E-Mail mit einem Link "
        "unterwegs. Er ist 45 Minuten gültig.";
    render(w, r, 200, "password_forgot", page);
}

void Web::PasswordResetPage(ResponseWriter& w, Request& r) const {
    const auto query = platform::http::QueryValues(r.raw_query);
    // The token is passed on unchecked; whether it still holds shows when the new password is
    // sent.
    render(w, r, 200, "password_reset",
           AccountFormData{.AuthenticatedUser = &getUser(r),
                           .Token = std::string(query.Get("token"))});
}

void Web::PasswordResetAction(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    AccountFormData page{.AuthenticatedUser = &getUser(r),
                         .Token = std::string(form->Body.Get("token"))};
    if (!form->FaultyField.empty()) {
        page.FormErrors.push_back(textFaultMessage(*form));
        return render(w, r, 422, "password_reset", page);
    }
    const auto& f = form->Body;
    // Checked before the token is used, so a typing error does not cost the member the link.
    if (f.Get("password") != f.Get("password_confirm")) {
        page.FormErrors.emplace_back(kMismatch);
        return render(w, r, 422, "password_reset", page);
    }
    // Read before the reset spends the token: whom to sign in afterwards.
    auto owner = App.Models.Users.GetForToken(data::ScopePasswordReset, page.Token);
    // This call judges the token. A failed lookup of the owner is not reported above, because a
    // bad link fails here as well and gets its sentence through messagesOf.
    auto st = App.ResetPassword(page.Token, f.Get("password"));
    if (!st) {
        page.FormErrors = messagesOf(*this, r, st.error());
        return render(w, r, 422, "password_reset", page);
    }
    if (!owner) return redirect(w, r, "/");  // reset, but signing in has to wait
    auto token = App.LoginUser(owner->Email, f.Get("password"));
    // The new password already holds, so a failure here must not look like a failed reset.
    // LoginUser can refuse for other reasons, such as too many attempts; the member then signs in
    // from the home page.
    if (!token) {
        App.LogError(r, token.error());
        return redirect(w, r, "/");
    }
    startSession(w, r, *token, "/users/me?done=password-reset");
}

// --- a new address, another activation mail -----------------------------------

void Web::ConfirmEmailPage(ResponseWriter& w, Request& r) const {
    // Opening the link is the confirmation: this GET changes the address at once, whereas
    // unsubscribing waits for a post.
    const auto query = platform::http::QueryValues(r.raw_query);
    AccountFormData page{.AuthenticatedUser = &getUser(r)};
    auto user = App.ConfirmEmailChange(query.Get("token"));
    if (!user) {
        // A failure that concerns the token becomes the sentence about an invalid link; others are
        // logged and shown as the general error.
        page.FormErrors = messagesOf(*this, r, user.error());
        return render(w, r, 422, "email_confirm", page);
    }
    // The address as the service returned it after the change, not one taken from the request.
    page.Email = user->Email;
    page.Notice = "Ihre neue E-Mail-Adresse ist bestätigt. Sie melden sich ab jetzt mit ihr an.";
    render(w, r, 200, "email_confirm", page);
}

void Web::ActivationMailAction(ResponseWriter& w, Request& r) const {
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    ActivatedData page{.AuthenticatedUser = &getUser(r)};
    const std::string email(form->Body.Get("email"));
    validator::Validator v;
    data::ValidateEmail(v, email);
    if (!form->FaultyField.empty() || !v.Valid()) {
        page.FormErrors.emplace_back("Bitte geben Sie eine gültige E-Mail-Adresse ein.");
        return render(w, r, 422, "activated", page);
    }
    // As with a lost password, the outcome is not used, and the notice speaks of an account only
    // as a possibility.
    App.RequestActivationMail(email);
    page.Notice =
        "Falls zu dieser Adresse ein noch nicht aktiviertes Konto gehört, ist ein neuer "
        "Aktivierungscode unterwegs.";
    render(w, r, 200, "activated", page);
}

// --- unsubscribing from the Parliament mails -------------------------------------

void Web::UnsubscribePage(ResponseWriter& w, Request& r) const {
    // Never unsubscribes by itself: mail scanners follow links.
    const auto query = platform::http::QueryValues(r.raw_query);
    // Puts the token into the page for the post to send back. It is not checked yet, so a bad link
    // is reported only after that post.
    render(w, r, 200, "unsubscribe",
           AccountFormData{.AuthenticatedUser = &getUser(r),
                           .Token = std::string(query.Get("token"))});
}

void Web::UnsubscribeAction(ResponseWriter& w, Request& r) const {
    // One-click (RFC 8058): the mail program posts to the link itself, with the
    // token in the query and "List-Unsubscribe=One-Click" as the body.
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    // All rather than Body, because the token may stand in the query. No sign-in is asked for: the
    // token alone says whose mails to stop.
    AccountFormData page{.AuthenticatedUser = &getUser(r),
                         .Token = std::string(form->All.Get("token"))};
    auto done = App.Models.Accounts.Unsubscribe(page.Token);
    // Two kinds of failure: an error means that the change could not be carried out and gives 500,
    // while false means that the token fits nothing and gives 404.
    if (!done) return serverError(w, r, done.error());
    if (!*done) {
        page.FormErrors.emplace_back("Dieser Abmeldelink ist ungültig.");
        return render(w, r, 404, "unsubscribe", page);
    }
    page.Notice =
        "Sie erhalten keine E-Mails zu neuen Abstimmungen im Parlament mehr. In Ihrem Profil "
        "können Sie sie wieder einschalten.";
    render(w, r, 200, "unsubscribe", page);
}

// --- admins confirm members --------------------------------------------------------

void Web::MemberApprovalAction(ResponseWriter& w, Request& r) const {
    // Called by a script, so errors are bare status codes instead of pages. Sign-in and permission
    // come before the ID is read, so others cannot learn from the answer which members exist.
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return textError(w, 401);
    if (!getPermissions(r).Include(data::PermissionUsersRead)) return textError(w, 403);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    const std::string_view member = form->All.Get("member");
    // Just the two exact words count. A missing or different value gives 400 instead of passing
    // for "false", which would withdraw a confirmation by accident.
    if (member != "true" && member != "false") return textError(w, 400);
    if (auto st = App.SetMemberApproval(*id, member == "true"); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, st.error());
    }
    // A 303 would be followed by the script's own request and its result put into the page; the
    // header makes htmx load the member list as a whole page.
    scriptRedirect(w, "/users");
}

}  // namespace web
