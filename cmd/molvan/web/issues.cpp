// Issue pages: the list, one issue with its results, and creating, changing
// and deleting issues.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvan/web/forms.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/crypto/rsa.hpp"
#include "platform/http/cookie.hpp"

namespace web {

namespace {

// Built on first use and kept for the process. The fixed "-id" that IssuesPage asks for has to be
// in it.
const std::vector<std::string>& issueSortSafelist() {
    static const std::vector<std::string> list{"id", "-id", "title", "-title"};
    return list;
}

// The same test decides what the pages offer and what the actions accept, so a form that was not
// offered is still refused when someone posts it.
bool canWriteIssues(const Request& r) {
    return getPermissions(r).Include(data::PermissionIssuesWrite);
}

// Whitespace around a value the way a form sends it: spaces, tabs, line ends.
std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    // Once a first character is found, a last one must exist, so the second search cannot fail.
    // For two spaces, "Yes" and a line end, first is 2 and last is 4, which gives a length of 3.
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The first value of a field when it is there and not empty.
std::optional<std::string> nonEmpty(const platform::http::Values& form, std::string_view key) {
    // An empty field counts as not sent: UpdateIssueAction then passes no title instead of an
    // empty one. A value of blanks only is not empty here and is passed on as typed.
    std::string_view value = form.Get(key);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// A new time only when both fields are filled and form a date-time.
std::optional<platform::Time> changedTime(const platform::http::Values& form,
                                          std::string_view date_key, std::string_view clock_key) {
    // A half-filled pair and one that does not parse both end as nullopt, just like an empty pair,
    // so the caller cannot tell them apart.
    std::string_view date = form.Get(date_key), clock = form.Get(clock_key);
    if (date.empty() || clock.empty()) return std::nullopt;
    return parseFormDateTime(date, clock);
}

// Stops the box's read after its head: the page needs the counts only.
const platform::ErrorKind kHeadRead{"issue page: ballot box head read"};

// The issue's key and its ballot box counts, read as the box itself reads
// them.
platform::Result<data::BallotCounts> ballotBoxCounts(const app::Application& app,
                                                     std::int64_t issue_id) {
    data::BallotCounts head;
    platform::Status st = app.Models.Votes.ReadBallots(
        issue_id, {}, 0,
        [&head](const data::BallotCounts& c) -> platform::Status {
            // The counts must be copied before returning, since the status returned here is the
            // error that ends the read.
            head = c;
            return kHeadRead;
        },
        [](const data::Ballot&) { return platform::Status{}; });
    // kHeadRead coming back is the expected outcome and counts as success. Any other error goes to
    // the caller, which answers ErrRecordNotFound with 404.
    if (!st && !st.error().Is(kHeadRead)) return st.error();
    return head;
}

// A failed creation's values and faults, carried from the post to the next
// issue list in a cookie that lives for a minute and is read once.
constexpr std::string_view kIssueFlashCookie = "issue_form";
// "options" is missing because it repeats; encodeFlash and showFlash treat it separately.
constexpr std::string_view kIssueFields[] = {"title",       "description", "start_date",
                                             "start_clock", "end_date",    "end_clock"};
// Under the 4 KiB browsers keep per cookie, with room for its attributes.
constexpr size_t kMaxFlashBytes = 3500;
// The fewest answer rows the form shows; more appear only when a failed post brought more.
constexpr size_t kOptionRows = 5;

// Setting and clearing both go through here because a browser replaces a cookie only when name and
// path match. IssuesPage clears it with an empty value and a max_age of -1.
platform::http::Cookie issueFlash(const common::Config& cfg, std::string value, int max_age) {
    return {.name = std::string(kIssueFlashCookie),
            .value = std::move(value),
            .path = "/issues",
            .max_age = max_age,
            .secure = secureCookies(cfg),
            .http_only = true,
            .same_site = platform::http::SameSite::kLax};
}

// "v.<field>" for what was typed, "e.<field>" for a field's fault, "e" for a
// fault of no field; values are left out when they do not fit.
std::string encodeFlash(const platform::http::Values& form, const platform::Error& err) {
    platform::http::Values errors, all;
    if (const auto* v = err.As<common::ValidationError>()) {
        for (const auto& [field, message] : v->Errors) errors.Add("e." + field, message);
    } else {
        // The real error stays out of the cookie; CreateIssueAction logs it instead.
        errors.Add("e", "Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.");
    }
    // Two sets are built: the faults alone, and the faults with what was typed. The first is what
    // remains when the second is too long.
    all = errors;
    for (std::string_view key : kIssueFields)
        all.Add("v." + std::string(key), std::string(form.Get(key)));
    for (std::string_view option : form.All("options")) all.Add("v.options", std::string(option));
    // The limit applies to the encoded text, which can be far longer than what was typed: one "ü"
    // takes six bytes as %C3%BC, so 600 of them make 3600 and the typed values are dropped.
    std::string encoded = all.Encode();
    return encoded.size() <= kMaxFlashBytes ? encoded : errors.Encode();
}

// Reverses encodeFlash. Keys that fit none of the branches are ignored, and when the values were
// left out the fields show up empty beside their faults.
void showFlash(IssuesData& page, std::string_view value) {
    const platform::http::Values flash = platform::http::QueryValues(value);
    FormState& state = page.Form;
    for (std::string_view key : kIssueFields) state.Values.insert_or_assign(std::string(key), "");
    common::ValidationError::Messages messages;
    for (const auto& [key, text] : flash.Items()) {
        if (key == "e") {
            page.FormErrors.push_back(text);
        } else if (key.starts_with("e.")) {
            // Each field's fault is shown twice: in the list of the whole form, and beside its
            // field through addFieldErrors below.
            messages.insert_or_assign(key.substr(2), text);
            page.FormErrors.push_back(text);
        } else if (key == "v.options") {
            // This test must come before the general "v." one, which would keep just the last
            // option as a single value. Rows count from 1, taken from the size before the push.
            page.Options.push_back({static_cast<int64_t>(page.Options.size()) + 1, text});
        } else if (key.starts_with("v.")) {
            state.Values.insert_or_assign(key.substr(2), text);
        }
    }
    addFieldErrors(state, messages);
}

}  // namespace

void Web::IssuesPage(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return signInFirst(w, r);
    // Takes the first page of at most 50 issues, read on behalf of the signed-in member.
    auto issues = App.FetchIssues(
        "", {.Page = 1, .PageSize = 50, .Sort = "-id", .SortSafelist = issueSortSafelist()}, me);
    if (!issues) return serverError(w, r, issues.error());
    // The page holds pointers to `me` and `issues`, so both must stay alive until render returns.
    IssuesData page{
        .AuthenticatedUser = &me, .Issues = &issues->first, .CanWriteIssues = canWriteIssues(r)};
    // Has to happen before render, because a cookie is set in a header and headers go out ahead of
    // the page. The cookie is cleared even if the member may not write issues and sees none of it.
    if (auto flash = platform::http::GetCookie(r, kIssueFlashCookie)) {
        if (page.CanWriteIssues) showFlash(page, flash->value);
        platform::http::SetCookie(w, issueFlash(App.Config, "", -1));  // shown once
    }
    // try_emplace fills only the gaps, so values restored by showFlash stay.
    for (std::string_view key : kIssueFields) page.Form.Values.try_emplace(std::string(key));
    // Three restored options get two blank rows, numbered 4 and 5; seven get none.
    while (page.Options.size() < kOptionRows) {
        page.Options.push_back({static_cast<int64_t>(page.Options.size()) + 1, ""});
    }
    render(w, r, 200, "issues", page);
}

void Web::CreateIssueAction(ResponseWriter& w, Request& r) const {
    if (getUser(r).IsAnonymous()) return redirect(w, r, "/");
    if (!canWriteIssues(r)) return textError(w, 403);
    auto form = parseForm(r);
    if (!form) return textError(w, 400);
    // Refused before anything is stored or copied into the cookie.
    if (!form->FaultyField.empty()) return textError(w, 400);

    // Only the body counts here: fields in the query string cannot fill in a new issue.
    const auto& f = form->Body;
    const auto start = parseFormDateTime(f.Get("start_date"), f.Get("start_clock"));
    const auto end = parseFormDateTime(f.Get("end_date"), f.Get("end_clock"));
    std::vector<std::string> options;
    // Rows left blank are dropped and the others keep their order, so "Ja", "", "Nein" become two
    // options.
    for (std::string_view value : f.All("options")) {
        if (auto label = trimSpace(value); !label.empty()) options.emplace_back(label);
    }
    // A missing or malformed time does not end the request here; it reaches CreateIssue as a
    // default Time.
    auto created =
        App.CreateIssue(std::string(f.Get("title")), std::string(f.Get("description")),
                        start.value_or(platform::Time{}), end.value_or(platform::Time{}), options);
    if (!created) {
        // A validation fault is the member's to correct and is not logged. Either way the answer
        // is a redirect, so reloading the list does not post the form again.
        if (!created.error().As<common::ValidationError>()) App.LogError(r, created.error());
        platform::http::SetCookie(w, issueFlash(App.Config, encodeFlash(f, created.error()), 60));
        return redirect(w, r, "/issues");
    }
    redirect(w, r, "/issues/" + std::to_string(created->Issue.ID));
}

void Web::IssuePage(ResponseWriter& w, Request& r) const {
    const data::User& me = getUser(r);
    if (me.IsAnonymous()) return signInFirst(w, r);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    auto issue = App.GetIssue(*id, me);
    if (!issue) {
        if (issue.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, issue.error());
    }
    // A second read after GetIssue: the issue may have been deleted in between, hence another 404
    // check.
    auto box = ballotBoxCounts(App, *id);
    if (!box) {
        if (box.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, box.error());
    }
    // Computed from the key just read with the counts, so the fingerprint on the page belongs to
    // the modulus and exponent shown beside it.
    auto fingerprint = crypto::PublicKeyFingerprint(box->N, box->E);
    if (!fingerprint) return serverError(w, r, fingerprint.error());
    // A failed lookup ends in a server error instead of being shown as a member awaiting approval.
    auto may_vote = App.MayVote(me);
    if (!may_vote) return serverError(w, r, may_vote.error());
    render(w, r, 200, "issue",
           IssueData{.AuthenticatedUser = &me,
                     .Issue = &*issue,
                     .CanWriteIssues = canWriteIssues(r),
                     .VoteCastDelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            App.Config.VoteCastDelay)
                                            .count(),
                     .KeyN = app::HexModulus(box->N),
                     .KeyE = box->E,
                     .KeyScheme = issue->Issue.Scheme,
                     .KeyFingerprint = app::HexModulus(
                         std::vector<std::uint8_t>(fingerprint->begin(), fingerprint->end())),
                     .SignaturesIssued = box->SignaturesIssued,
                     .VotesCast = box->VotesCast,
                     .VoteReceipts = App.Config.VoteReceipts,
                     .EnforceVotingPeriod = App.Config.EnforceVotingPeriod,
                     .AwaitsApproval = !*may_vote,
                     .ResultsHidden = App.ResultsHidden(issue->Issue)});
}

void Web::UpdateIssueAction(ResponseWriter& w, Request& r) const {
    // Answers 401 where CreateIssueAction redirects; success is likewise reported through
    // scriptRedirect.
    if (getUser(r).IsAnonymous()) return textError(w, 401);
    if (!canWriteIssues(r)) return textError(w, 403);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    auto form = parseForm(r);
    if (!form || !form->FaultyField.empty()) return textError(w, 400);

    // Unlike creation, this accepts fields from the query too, with the body's value first when
    // both name a field.
    const auto& f = form->All;
    auto issue = App.UpdateIssue(*id, {.Title = nonEmpty(f, "title"),
                                       .Description = nonEmpty(f, "description"),
                                       .StartTime = changedTime(f, "start_date", "start_clock"),
                                       .EndTime = changedTime(f, "end_date", "end_clock")});
    if (!issue) return serverError(w, r, issue.error());
    scriptRedirect(w, "/issues/" + std::to_string(*id));
}

void Web::DeleteIssueAction(ResponseWriter& w, Request& r) const {
    if (getUser(r).IsAnonymous()) return textError(w, 401);
    if (!canWriteIssues(r)) return textError(w, 403);
    auto id = common::ReadIDParam(r);
    if (!id) return textError(w, 404);
    // Deleting an issue that is already gone answers 404, not a server error.
    if (auto st = App.Models.Issues.Delete(*id); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return textError(w, 404);
        return serverError(w, r, st.error());
    }
    // Leads to the list, since the issue's own page no longer exists.
    scriptRedirect(w, "/issues");
}

}  // namespace web
