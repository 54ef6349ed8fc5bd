// Issue endpoints: list, create, read, change, delete and the public key.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/molvan/api/api.hpp"
#include "internal/validator/validator.hpp"

namespace api {

namespace json = platform::json;

namespace {

// Carries the body to App.CreateIssue unchecked. The rules for titles, times and options are the
// service's, and a breach returns as a ValidationError that issueError answers with 422.
struct CreateIssueInput {
    std::string title;
    std::string description;
    platform::Time start_time;
    platform::Time end_time;
    std::vector<std::string> options;

    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("title", &CreateIssueInput::title),
                               json::Field("description", &CreateIssueInput::description),
                               json::Field("start_time", &CreateIssueInput::start_time),
                               json::Field("end_time", &CreateIssueInput::end_time),
                               json::Field("options", &CreateIssueInput::options));
    }
};

// The one mapping from issue-service errors to answers.
void issueError(const Api& a, ResponseWriter& w, Request& r, const platform::Error& err) {
    // ValidationError is matched by type because its messages are needed for the answer; the other
    // two are plain marker errors compared with Is. A new service error without a branch here
    // answers 500.
    if (const auto* v = err.As<common::ValidationError>()) {
        a.FailedValidationResponse(w, r, v->Errors);
    } else if (err.Is(data::ErrRecordNotFound)) {
        a.NotFoundResponse(w, r);
    } else if (err.Is(data::ErrEditConflict)) {
        a.EditConflictResponse(w, r);
    } else {
        a.ServerErrorResponse(w, r, err);
    }
}

void writeOrFail(const Api& a, ResponseWriter& w, Request& r, int status,
                 const common::Envelope& env, const platform::http::Header* headers = nullptr) {
    if (auto st = common::WriteJSON(w, status, env, headers); !st) {
        a.ServerErrorResponse(w, r, st.error());
    }
}

}  // namespace

// ReadString and ReadFilters record their complaints in the same validator, which is tested once
// afterwards, so a request with several bad parameters gets them all in one 422.
void Api::ListIssues(ResponseWriter& w, Request& r) const {
    const auto qs = platform::http::QueryValues(r.raw_query);
    validator::Validator v;
    const std::string title = common::ReadString(qs, "title", "", v);
    const data::Filters filters = common::ReadFilters(qs, data::IssueSortSafelist(), v);
    if (!v.Valid()) return FailedValidationResponse(w, r, v.Errors);

    auto page = App.FetchIssues(title, filters, GetUser(r));
    if (!page) return ServerErrorResponse(w, r, page.error());
    // These names refer into `page`, which therefore has to outlive the write below.
    const auto& [issues, metadata] = *page;
    writeOrFail(*this, w, r, 200,
                {{"issues", json::Any::Ref(issues)}, {"metadata", json::Any::Ref(metadata)}});
}

// Title and description are moved into the service, so the answer is built from `created` and not
// from `input`.
void Api::CreateIssue(ResponseWriter& w, Request& r) const {
    CreateIssueInput input;
    if (auto st = App.ReadJSON(w, r, input); !st) return BadRequestResponse(w, r, st.error());

    auto created = App.CreateIssue(std::move(input.title), std::move(input.description),
                                   input.start_time, input.end_time, input.options);
    if (!created) return issueError(*this, w, r, created.error());

    platform::http::Header headers;
    // Points to the new issue under the ID the store gave it: ID 12 yields "/v1/issues/12".
    headers.Set("Location", "/v1/issues/" + std::to_string(created->Issue.ID));
    writeOrFail(
        *this, w, r, 201,
        {{"issue", json::Any::Ref(created->Issue)}, {"options", json::Any::Ref(created->Options)}},
        &headers);
}

// The caller goes to GetIssue along with the id, just as ListIssues passes it to FetchIssues. Keep
// the two alike, so that one issue is not treated differently in the list and on its own.
void Api::ReadIssue(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    auto issue = App.GetIssue(*id, GetUser(r));
    if (!issue) return issueError(*this, w, r, issue.error());
    writeOrFail(
        *this, w, r, 200,
        {{"issue", json::Any::Ref(issue->Issue)}, {"options", json::Any::Ref(issue->Options)}});
}

// The body is decoded straight into data::IssueChanges, so that type decides which fields a client
// may send. An ErrEditConflict from the service becomes the edit-conflict answer, telling the
// client to read the issue again before retrying.
void Api::UpdateIssue(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    data::IssueChanges changes;
    if (auto st = App.ReadJSON(w, r, changes); !st) return BadRequestResponse(w, r, st.error());

    auto issue = App.UpdateIssue(*id, std::move(changes));
    if (!issue) return issueError(*this, w, r, issue.error());
    writeOrFail(*this, w, r, 200, {{"issue", json::Any::Ref(*issue)}});
}

void Api::DeleteIssue(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    if (auto st = App.DeleteIssue(*id); !st) return issueError(*this, w, r, st.error());
    writeOrFail(*this, w, r, 200, {{"message", "issue successfully deleted"}});
}

// Looks up the key by issue id alone. Unlike ReadIssue it passes no user, so the answer does not
// depend on who asks.
void Api::ReadIssuePubKey(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return NotFoundResponse(w, r);
    auto key = App.GetIssuePublicKey(*id);
    if (!key) return issueError(*this, w, r, key.error());
    writeOrFail(*this, w, r, 200, {{"public_key", json::Any::Ref(*key)}});
}

}  // namespace api
