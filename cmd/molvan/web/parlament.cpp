// The parliament pages: the National Council's members and votes, read live
// from the Parliament's open-data service.
#include <algorithm>

#include "cmd/molvan/parlament/cache.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/parlviews.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/htmltemplate/value.hpp"
#include "platform/http/response.hpp"

namespace ht = platform::htmltemplate;

namespace parlament {

// Constituency may be empty; MembersOfParliamentPage looks through the whole list for one that is
// not, to decide on the column.
const ht::RecordType& TemplateRecord(const Member*) {
    static const ht::RecordType t = ht::Fields<Member>("Member")
                                        .Field("Name", &Member::Name)
                                        .Field("FirstName", &Member::FirstName)
                                        .Field("LastName", &Member::LastName)
                                        .Field("Faction", &Member::Faction)
                                        .Field("FractionName", &Member::FractionName)
                                        .Field("Role", &Member::Role)
                                        .Field("Constituency", &Member::Constituency)
                                        .Field("PhotoURL", &Member::PhotoURL)
                                        .Field("Path", &Member::Path)
                                        .Field("Active", &Member::Active);
    return t;
}

// Stands in namespace parlament, beside the record, because argument-dependent lookup searches the
// namespace of the pointed-to type and not that of the page code.
const ht::RecordType& TemplateRecord(const VoteFaction*) {
    static const ht::RecordType t = ht::Fields<VoteFaction>("VoteFaction")
                                        .Field("Name", &VoteFaction::Name)
                                        .Field("Code", &VoteFaction::Code)
                                        .Field("Color", &VoteFaction::Color)
                                        .Field("Seats", &VoteFaction::Seats)
                                        .Field("InFavor", &VoteFaction::InFavor);
    return t;
}

const ht::RecordType& TemplateRecord(const DocFile*) {
    static const ht::RecordType t =
        ht::Fields<DocFile>("DocFile").Field("Link", &DocFile::Link).Field("Type", &DocFile::Type);
    return t;
}

// Groups files under a title; DocumentVoteDetail offers such groups as DocGroups.
const ht::RecordType& TemplateRecord(const DocGroup*) {
    static const ht::RecordType t = ht::Fields<DocGroup>("DocGroup")
                                        .Field("Title", &DocGroup::Title)
                                        .Field("Files", &DocGroup::Files);
    return t;
}

// Reached from the detail page through parlVoteDetailData::Detail, so its fields sit one step
// below the page's own.
const ht::RecordType& TemplateRecord(const DocumentVoteDetail*) {
    using D = DocumentVoteDetail;
    static const ht::RecordType t = ht::Fields<D>("DocumentVoteDetail")
                                        .Field("Title", &D::Title)
                                        .Field("Description", &D::Description)
                                        .Field("Date", &D::Date)
                                        .Field("DocType", &D::DocType)
                                        .Field("Zitation", &D::Zitation)
                                        .Field("Passed", &D::Passed)
                                        .Field("Summary", &D::Summary)
                                        .Field("Comment", &D::Comment)
                                        .Field("Factions", &D::Factions)
                                        .Field("ForSeats", &D::ForSeats)
                                        .Field("AgainstSeats", &D::AgainstSeats)
                                        .Field("ForPercent", &D::ForPercent)
                                        .Field("DocGroups", &D::DocGroups)
                                        .Field("Topics", &D::Topics);
    return t;
}

}  // namespace parlament

namespace web {

namespace {

// One constant serves as the period asked for, as the cache key and as the text on the votes page,
// so all three change together. Members and documents can share the key because each has its own
// cache in PageAnswers.
constexpr std::string_view kPeriod = "XXVIII";

// ServiceURL: the service's address, for links to its own pages.
struct mpsData {
    // The handler fills this struct by position, so the order of the members is part of the
    // contract: moving one means changing the braces in MembersOfParliamentPage. The pointers are
    // borrowed and need to hold only while the page is rendered.
    const data::User* AuthenticatedUser = nullptr;
    const std::vector<factionGroup>* Groups = nullptr;
    // Counted over the flat list before grouping, so the template need not add up the groups.
    int64_t Total = 0;
    std::string ServiceURL;
    bool HasConstituency = false;  // the Wahlkreis column only when the data has one
    std::string StaleNote;
};

// Holds no votes: the page is sent without them, and ParlVotesRowsFragment delivers them on a
// request of its own.
struct parlVotesData {
    const data::User* AuthenticatedUser = nullptr;
    std::string Period;
};

struct parlVoteDetailData {
    const data::User* AuthenticatedUser = nullptr;
    // Points into the answer held by the handler's local result and must not be used after the
    // handler returns.
    const parlament::DocumentVoteDetail* Detail = nullptr;
    std::string Path;
    std::string ServiceURL;
    // Empty while the answer is current, so the template can use it as the condition for the
    // notice.
    std::string StaleNote;
};

// The pages' answers: kept when -parlament-cache is set, else asked anew.
parlament::PageAnswers& answers(const app::Application& app) {
    // Static because a reference to it is returned; a plain local would be gone by then. All
    // requests share this one object, and its keeping time of zero seconds stands for no keeping.
    static parlament::PageAnswers uncached(std::chrono::seconds(0));
    return app.ParlamentAnswers ? *app.ParlamentAnswers : uncached;
}

// The answer under `key`; a kept one says how old it is in an Age header.
template <class T>
platform::Result<parlament::Cached<T>> ask(parlament::AnswerCache<T>& cache, const std::string& key,
                                           ResponseWriter& w,
                                           const std::function<platform::Result<T>()>& fetch) {
    // The cache decides whether fetch runs at all. Callers name T themselves, since a lambda is
    // not a std::function and would make template deduction fail.
    auto got = cache.Get(key, fetch);
    // The result is tested first, because a failed one has no Age to read. The condition is that
    // the cache is on, not that this answer was kept, so a newly fetched one gets the header as
    // well. It is set here, before the handlers render, because headers go out ahead of the body.
    if (got && cache.Enabled()) w.Headers().Set("Age", std::to_string(got->Age.count()));
    return got;
}

// The notice over a page built from the last good answer.
std::string staleNote(const auto& got) {
    // Callers put the note into the record without a test of their own; an answer that is not
    // stale gives an empty string.
    if (!got.Stale) return {};
    const auto age = got.Age.count();
    // The unit changes at two of the next one, so minutes and hours are at least 2 and the German
    // plural fits. Division drops the remainder: 119 gives "119 Sekunden", 120 gives "2 Minuten",
    // 7199 gives "119 Minuten" and 7200 gives "2 Stunden".
    std::string when = age < 120    ? std::to_string(age) + " Sekunden"
                       : age < 7200 ? std::to_string(age / 60) + " Minuten"
                                    : std::to_string(age / 3600) + " Stunden";
    return "Der Dienst des Parlaments antwortet gerade nicht. Gezeigt wird seine letzte Antwort "
           "von vor " +
           when + ".";
}

}  // namespace

// Outside the unnamed namespace, like its record: lookup by argument searches the innermost
// namespace around the type, here web.
const ht::RecordType& TemplateRecord(const factionGroup*) {
    static const ht::RecordType t = ht::Fields<factionGroup>("factionGroup")
                                        .Field("Name", &factionGroup::Name)
                                        .Field("Members", &factionGroup::Members);
    return t;
}

const ht::RecordType& TemplateRecord(const parlVoteView*) {
    using V = parlVoteView;
    static const ht::RecordType t = ht::Fields<V>("parlVoteView")
                                        .Field("Date", &V::Date)
                                        .Field("Title", &V::Title)
                                        .Field("Number", &V::Number)
                                        .Field("Type", &V::Type)
                                        .Field("Topics", &V::Topics)
                                        .Field("VotesFor", &V::VotesFor)
                                        .Field("VotesAgainst", &V::VotesAgainst)
                                        .Field("RouteID", &V::RouteID);
    return t;
}

// HasVotes is a field of its own, so the template need not search Docs to learn whether the group
// has votes.
const ht::RecordType& TemplateRecord(const parlTypeGroup*) {
    static const ht::RecordType t = ht::Fields<parlTypeGroup>("parlTypeGroup")
                                        .Field("Code", &parlTypeGroup::Code)
                                        .Field("Label", &parlTypeGroup::Label)
                                        .Field("Docs", &parlTypeGroup::Docs)
                                        .Field("HasVotes", &parlTypeGroup::HasVotes);
    return t;
}

const ht::RecordType& TemplateRecord(const partyStat*) {
    static const ht::RecordType t = ht::Fields<partyStat>("partyStat")
                                        .Field("Code", &partyStat::Code)
                                        .Field("For", &partyStat::For)
                                        .Field("Against", &partyStat::Against);
    return t;
}

// StaleNote is filled in by ParlVotesRowsFragment after voteRows has built the rest.
const ht::RecordType& TemplateRecord(const parlVotesRows*) {
    static const ht::RecordType t = ht::Fields<parlVotesRows>("parlVotesRows")
                                        .Field("Groups", &parlVotesRows::Groups)
                                        .Field("TotalVotes", &parlVotesRows::TotalVotes)
                                        .Field("Parties", &parlVotesRows::Parties)
                                        .Field("StaleNote", &parlVotesRows::StaleNote);
    return t;
}

namespace {

// Stands in the unnamed namespace because mpsData does; an overload in web itself would not be
// found through the argument's type.
const ht::RecordType& TemplateRecord(const mpsData*) {
    static const ht::RecordType t = ht::Fields<mpsData>("mpsData")
                                        .Field("AuthenticatedUser", &mpsData::AuthenticatedUser)
                                        .Field("Groups", &mpsData::Groups)
                                        .Field("Total", &mpsData::Total)
                                        .Field("ServiceURL", &mpsData::ServiceURL)
                                        .Field("HasConstituency", &mpsData::HasConstituency)
                                        .Field("StaleNote", &mpsData::StaleNote);
    return t;
}

const ht::RecordType& TemplateRecord(const parlVotesData*) {
    static const ht::RecordType t =
        ht::Fields<parlVotesData>("parlVotesData")
            .Field("AuthenticatedUser", &parlVotesData::AuthenticatedUser)
            .Field("Period", &parlVotesData::Period);
    return t;
}

const ht::RecordType& TemplateRecord(const parlVoteDetailData*) {
    using D = parlVoteDetailData;
    static const ht::RecordType t = ht::Fields<D>("parlVoteDetailData")
                                        .Field("AuthenticatedUser", &D::AuthenticatedUser)
                                        .Field("Detail", &D::Detail)
                                        .Field("Path", &D::Path)
                                        .Field("ServiceURL", &D::ServiceURL)
                                        .Field("StaleNote", &D::StaleNote);
    return t;
}

}  // namespace

// Asks for the members through the cache, derives the groups and the column flag from the flat
// list, then renders. Everything the record points to is a local or belongs to the request, which
// is enough because rendering ends before the method returns.
void Web::MembersOfParliamentPage(ResponseWriter& w, Request& r) const {
    auto got =
        ask<std::vector<parlament::Member>>(answers(App).Members, std::string(kPeriod), w,
                                            [&] { return App.Parlament.ListNRMembers(kPeriod); });
    if (!got) return serverError(w, r, got.error());
    // A reference into the answer, not a copy, so got has to stay alive as long as members is in
    // use.
    const std::vector<parlament::Member>& members = *got->Value;
    const auto total = static_cast<int64_t>(members.size());
    // One member with a constituency is enough to show the column; an empty list gives false.
    const bool has_constituency = std::any_of(
        members.begin(), members.end(), [](const auto& m) { return !m.Constituency.empty(); });
    const std::vector<factionGroup> groups = groupMembers(members);
    render(w, r, 200, "mps",
           mpsData{&getUser(r), &groups, total, App.Parlament.Base(), has_constituency,
                   staleNote(*got)});
}

// Does not ask the service, so the page itself appears even when the Parliament does not answer; a
// failure then shows only in the rows.
void Web::ParlVotesPage(ResponseWriter& w, Request& r) const {
    render(w, r, 200, "parlvotes", parlVotesData{&getUser(r), std::string(kPeriod)});
}

// The rows and the details share one route, whose rest arrives as "path". Only the exact text
// "/rows" selects the fragment; everything else, an empty rest included, goes to
// ParlVoteDetailPage, which turns away what it cannot use.
void Web::ParlamentDispatch(ResponseWriter& w, Request& r) const {
    if (r.params.Get("path") == "/rows") return ParlVotesRowsFragment(w, r);
    ParlVoteDetailPage(w, r);
}

void Web::ParlVotesRowsFragment(ResponseWriter& w, Request& r) const {
    auto got = ask<parlament::Documents>(answers(App).Documents, std::string(kPeriod), w, [&] {
        return App.Parlament.ListDocuments({.Chamber = {"NR"}, .Period = {std::string(kPeriod)}});
    });
    if (!got) return serverError(w, r, got.error());
    // The answer may be shared through the cache, so the note goes into the rows built from it and
    // not into the answer.
    parlVotesRows rows = voteRows(got->Value->Docs);
    rows.StaleNote = staleNote(*got);
    renderFragment(w, r, 200, "parlvotesrows", rows);
}

// Has four outcomes: 400 for a path without content, a server error when the request to the
// service fails, 404 when the service knows no such item, and the page otherwise.
void Web::ParlVoteDetailPage(ResponseWriter& w, Request& r) const {
    const std::string_view param = r.params.Get("path");
    if (param.empty() || param == "/") return textError(w, 400);
    // The parameter brings its own leading slash, so none is added: "/a/1" becomes
    // "/gegenstand/a/1". The result is both the path asked of the service and the cache key.
    std::string path = "/gegenstand" + std::string(param);
    auto got = ask<std::optional<parlament::DocumentVoteDetail>>(
        answers(App).Votes, path, w, [&] { return App.Parlament.GetDocumentVote(path); });
    if (!got) return serverError(w, r, got.error());
    // Not the router's "404 page not found": the page exists, the service has nothing.
    if (!*got->Value) return platform::http::Error(w, "Not Found", 404);
    // The first star reaches the optional and the second the detail inside it, which the 404 test
    // above has shown to be there. The path can be moved now because the lambda that refers to it
    // has already run.
    render(w, r, 200, "parlvotedetail",
           parlVoteDetailData{&getUser(r), &**got->Value, std::move(path), App.Parlament.Base(),
                              staleNote(*got)});
}

}  // namespace web
