// Issues: list, create, read, change, delete.
#include <optional>
#include <string>

#include "cmd/api/application.hpp"
#include "internal/validator/validator.hpp"

namespace apiserver {

namespace json = platform::json;

namespace {

// The only fields a client can set on creation; id, creation time and version come back from the
// database on insert.
struct CreateIssueBody {
    std::string title;
    std::string description;
    platform::Time start_time;
    platform::Time end_time;

    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("title", &CreateIssueBody::title),
                               json::Field("description", &CreateIssueBody::description),
                               json::Field("start_time", &CreateIssueBody::start_time),
                               json::Field("end_time", &CreateIssueBody::end_time));
    }
};

}  // namespace

void Application::listIssuesHandler(ResponseWriter& w, Request& r) const {
    const auto qs = platform::http::QueryValues(r.raw_query);
    validator::Validator v;
    // Both readers report into the same validator, so the single check below covers every query
    // parameter. The safelist matters because the sort choice later becomes part of the SQL text,
    // where it cannot be a bound parameter.
    const std::string title = common::ReadString(qs, "title", "", v);
    const data::Filters filters = common::ReadFilters(qs, data::IssueSortSafelist(), v);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);

    auto page = models.Issues.GetAll(title, filters);
    if (!page) return serverErrorResponse(w, r, page.error());
    // These names refer into page, which therefore has to live until the answer is written.
    const auto& [issues, metadata] = *page;
    writeJSON(w, r, 200,
              {{"issues", json::Any::Ref(issues)}, {"metadata", json::Any::Ref(metadata)}});
}

void Application::createIssueHandler(ResponseWriter& w, Request& r) const {
    CreateIssueBody in;
    if (auto st = common::ReadJSON(r, in); !st) return badRequestResponse(w, r, st.error());
    data::Issue issue{.Title = std::move(in.title),
                      .Description = std::move(in.description),
                      .StartTime = in.start_time,
                      .EndTime = in.end_time};
    validator::Validator v;
    data::ValidateIssue(v, issue);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);
    // Insert fills in the ID, creation time and version, so the Location header and the body can
    // only be built afterwards. An issue stored as 7 gets /v1/issues/7.
    if (auto st = models.Issues.Insert(issue); !st) return serverErrorResponse(w, r, st.error());

    platform::http::Header headers;
    headers.Set("Location", "/v1/issues/" + std::to_string(issue.ID));
    writeJSON(w, r, 201, {{"issue", json::Any::Ref(issue)}}, &headers);
}

// The issue the path names; answers 404 or 500 itself when there is none.
std::optional<data::Issue> Application::issueOfPath(ResponseWriter& w, Request& r) const {
    // An unusable id is answered like an unknown issue, with 404 rather than 400.
    auto id = common::ReadIDParam(r);
    if (!id) {
        notFoundResponse(w, r);
        return std::nullopt;
    }
    auto issue = models.Issues.Get(*id);
    if (!issue) {
        // Only a missing record counts as 404, which includes ids below 1, refused by
        // IssueModel::Get; every other failure is a 500.
        if (issue.error().Is(data::ErrRecordNotFound)) {
            notFoundResponse(w, r);
        } else {
            serverErrorResponse(w, r, issue.error());
        }
        return std::nullopt;
    }
    return std::move(*issue);
}

void Application::readIssueHandler(ResponseWriter& w, Request& r) const {
    auto issue = issueOfPath(w, r);
    // Empty means that issueOfPath has already written the answer, so nothing more may be sent.
    if (!issue) return;
    writeJSON(w, r, 200, {{"issue", json::Any::Ref(*issue)}});
}

void Application::updateIssueHandler(ResponseWriter& w, Request& r) const {
    auto issue = issueOfPath(w, r);
    if (!issue) return;
    data::IssueChanges changes;
    if (auto st = common::ReadJSON(r, changes); !st) return badRequestResponse(w, r, st.error());
    // The changes are laid over the stored issue, and the merged result is then validated as a
    // whole. A request that changes one field is thus checked together with the stored values of
    // the others.
    std::move(changes).ApplyTo(*issue);

    validator::Validator v;
    data::ValidateIssue(v, *issue);
    if (!v.Valid()) return failedValidationResponse(w, r, v.Errors);
    if (auto st = models.Issues.Update(*issue); !st) {
        // A conflict gets its own answer, so that the client can tell it from a server failure.
        if (st.error().Is(data::ErrEditConflict)) return editConflictResponse(w, r);
        return serverErrorResponse(w, r, st.error());
    }
    writeJSON(w, r, 200, {{"issue", json::Any::Ref(*issue)}});
}

void Application::deleteIssueHandler(ResponseWriter& w, Request& r) const {
    auto id = common::ReadIDParam(r);
    if (!id) return notFoundResponse(w, r);
    // The issue is not loaded first; a missing one is recognised by the error of the deletion
    // itself.
    if (auto st = models.Issues.Delete(*id); !st) {
        if (st.error().Is(data::ErrRecordNotFound)) return notFoundResponse(w, r);
        return serverErrorResponse(w, r, st.error());
    }
    writeJSON(w, r, 200, {{"message", "issue successfully deleted"}});
}

}  // namespace apiserver
