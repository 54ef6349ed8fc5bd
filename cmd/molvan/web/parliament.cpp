// The parliament pages: the National Council's members and votes, read live
// from the Parliament's open-data service.
#include <algorithm>

#include "cmd/molvan/parliament/cache.hpp"
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/parliament_views.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/base/blocking.hpp"
#include "platform/htmltemplate/value.hpp"
#include "platform/http/response.hpp"

namespace ht = platform::htmltemplate;

namespace parliament {

// An empty Constituency is a normal value here: the page drops the column only if it is empty for
// the whole list.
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

// Lies in namespace parliament with its record, since the lookup goes by the namespace of the
// argument's type; moved into web, it would no longer be found that way.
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

// Files are listed under their group's title, and a detail record offers the groups as DocGroups.
const ht::RecordType& TemplateRecord(const DocGroup*) {
    static const ht::RecordType t = ht::Fields<DocGroup>("DocGroup")
                                        .Field("Title", &DocGroup::Title)
                                        .Field("Files", &DocGroup::Files);
    return t;
}

// The detail page's record holds a pointer to this one as Detail, so templates name these fields
// below Detail and not at the top.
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

}  // namespace parliament

namespace web {

namespace {

// Used for the query, for the cache key and for the period shown, which keeps the three in step.
// The same key text in Members and Documents does not clash, because these are separate caches.
constexpr std::string_view kPeriod = "XXVIII";

// ServiceURL: the service's address, for links to its own pages.
struct MpsData {
    // MembersOfParliamentPage fills the struct in member order without naming the members, so an
    // insertion or a swap here has to be repeated there.
    const data::User* AuthenticatedUser = nullptr;
    // Borrowed from a local vector of the handler; valid during the render call and not beyond it.
    const std::vector<FactionGroup>* Groups = nullptr;
    int64_t Total = 0;
    std::string ServiceURL;
    bool HasConstituency = false;  // the Wahlkreis column only when the data has one
    std::string StaleNote;
};

// Carries only what the frame of the page needs. The rows have their own record,
// ParliamentVotesRows, and their own request.
struct ParliamentVotesData {
    const data::User* AuthenticatedUser = nullptr;
    std::string Period;
};

struct ParliamentVoteDetailData {
    const data::User* AuthenticatedUser = nullptr;
    // Refers to the detail inside the fetched answer without copying it, so that answer must
    // outlive the rendering.
    const parliament::DocumentVoteDetail* Detail = nullptr;
    std::string Path;
    std::string ServiceURL;
    // An empty text means that the answer is current and there is nothing to announce.
    std::string StaleNote;
};

// The pages' answers: kept when -parlament-cache is set, else asked anew.
parliament::PageAnswers& answers(const app::Application& app) {
    // Built on the first call and then shared by all requests. It gives the handlers a cache
    // object to call even when none is configured, so they need no second code path.
    static parliament::PageAnswers uncached(std::chrono::seconds(0));
    // The configured cache is tested before it is dereferenced; without one, the zero-second
    // object takes its place.
    return app.ParliamentAnswers ? *app.ParliamentAnswers : uncached;
}

// The answer under `key`; a kept one says how old it is in an Age header.
template <class T>
platform::Result<parliament::Cached<T>> ask(parliament::AnswerCache<T>& cache,
                                            const std::string& key, ResponseWriter& w,
                                            const std::function<platform::Result<T>()>& fetch) {
    // Get receives the means to fetch, not a fetched value, so the service is asked only if the
    // cache calls for it. The handlers write T out because a lambda argument does not let the
    // compiler deduce it through std::function.
    auto got = cache.Get(key, fetch);
    // Age is in seconds, as HTTP expects and as staleNote reads it. The test of got comes first,
    // since an error holds no answer to take the age from. The header has to be set at this point,
    // before any handler writes a body.
    if (got && cache.Enabled()) w.Headers().Set("Age", std::to_string(got->Age.count()));
    return got;
}

// The notice over a page built from the last good answer.
std::string staleNote(const auto& got) {
    // Takes the cached answer and not the Result around it, so callers check for an error first
    // and then pass *got.
    if (!got.Stale) return {};
    const auto age = got.Age.count();
    // Each unit lasts until two of the next are full, which keeps minutes and hours in the plural.
    // Remainders are cut off: 179 seconds read "2 Minuten", 7199 read "119 Minuten" and 10799 read
    // "2 Stunden".
    std::string when = age < 120    ? std::to_string(age) + " Sekunden"
                       : age < 7200 ? std::to_string(age / 60) + " Minuten"
                                    : std::to_string(age / 3600) + " Stunden";
    return "Der Dienst des Parlaments antwortet gerade nicht. Gezeigt wird seine letzte Antwort "
           "von vor " +
           when + ".";
}

}  // namespace

// This record and the next four lie in web itself and not in the unnamed namespace, and so do
// their overloads, to match what lookup by argument searches.
const ht::RecordType& TemplateRecord(const FactionGroup*) {
    static const ht::RecordType t = ht::Fields<FactionGroup>("FactionGroup")
                                        .Field("Name", &FactionGroup::Name)
                                        .Field("Members", &FactionGroup::Members);
    return t;
}

const ht::RecordType& TemplateRecord(const ParliamentVoteView*) {
    using V = ParliamentVoteView;
    static const ht::RecordType t = ht::Fields<V>("ParliamentVoteView")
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

// HasVotes lets the template decide about a group without going through its Docs.
const ht::RecordType& TemplateRecord(const ParliamentTypeGroup*) {
    static const ht::RecordType t = ht::Fields<ParliamentTypeGroup>("ParliamentTypeGroup")
                                        .Field("Code", &ParliamentTypeGroup::Code)
                                        .Field("Label", &ParliamentTypeGroup::Label)
                                        .Field("Docs", &ParliamentTypeGroup::Docs)
                                        .Field("HasVotes", &ParliamentTypeGroup::HasVotes);
    return t;
}

const ht::RecordType& TemplateRecord(const PartyStat*) {
    static const ht::RecordType t = ht::Fields<PartyStat>("PartyStat")
                                        .Field("Code", &PartyStat::Code)
                                        .Field("For", &PartyStat::For)
                                        .Field("Against", &PartyStat::Against);
    return t;
}

// The record behind the fragment. It has no AuthenticatedUser, so the fragment's template cannot
// depend on who is signed in through it.
const ht::RecordType& TemplateRecord(const ParliamentVotesRows*) {
    static const ht::RecordType t = ht::Fields<ParliamentVotesRows>("ParliamentVotesRows")
                                        .Field("Groups", &ParliamentVotesRows::Groups)
                                        .Field("TotalVotes", &ParliamentVotesRows::TotalVotes)
                                        .Field("Parties", &ParliamentVotesRows::Parties)
                                        .Field("StaleNote", &ParliamentVotesRows::StaleNote);
    return t;
}

namespace {

// Back in the unnamed namespace, where MpsData is declared; the overload has to be there for its
// argument to lead to it.
const ht::RecordType& TemplateRecord(const MpsData*) {
    static const ht::RecordType t = ht::Fields<MpsData>("MpsData")
                                        .Field("AuthenticatedUser", &MpsData::AuthenticatedUser)
                                        .Field("Groups", &MpsData::Groups)
                                        .Field("Total", &MpsData::Total)
                                        .Field("ServiceURL", &MpsData::ServiceURL)
                                        .Field("HasConstituency", &MpsData::HasConstituency)
                                        .Field("StaleNote", &MpsData::StaleNote);
    return t;
}

const ht::RecordType& TemplateRecord(const ParliamentVotesData*) {
    static const ht::RecordType t =
        ht::Fields<ParliamentVotesData>("ParliamentVotesData")
            .Field("AuthenticatedUser", &ParliamentVotesData::AuthenticatedUser)
            .Field("Period", &ParliamentVotesData::Period);
    return t;
}

const ht::RecordType& TemplateRecord(const ParliamentVoteDetailData*) {
    using D = ParliamentVoteDetailData;
    static const ht::RecordType t = ht::Fields<D>("ParliamentVoteDetailData")
                                        .Field("AuthenticatedUser", &D::AuthenticatedUser)
                                        .Field("Detail", &D::Detail)
                                        .Field("Path", &D::Path)
                                        .Field("ServiceURL", &D::ServiceURL)
                                        .Field("StaleNote", &D::StaleNote);
    return t;
}

}  // namespace

// The only use of the service is the call through ask; the total, the column flag and the groups
// all come from that one list, so they agree with each other even when the answer is an old one.
void Web::MembersOfParliamentPage(ResponseWriter& w, Request& r) const {
    auto got =
        ask<std::vector<parliament::Member>>(answers(App).Members, std::string(kPeriod), w,
                                             [&] { return App.Parliament.ListNRMembers(kPeriod); });
    if (!got) return serverError(w, r, got.error());
    // Refers to the list inside got, which therefore must not be moved or replaced before the page
    // is rendered.
    const std::vector<parliament::Member>& members = *got->Value;
    const auto total = static_cast<int64_t>(members.size());
    // False for an empty list, so a page without members has no such column either.
    const bool has_constituency = std::any_of(
        members.begin(), members.end(), [](const auto& m) { return !m.Constituency.empty(); });
    const std::vector<FactionGroup> groups = groupMembers(members);
    // The record is a temporary that lives until render returns, and so do the pointers in it to
    // the user and the groups.
    render(w, r, 200, "mps",
           MpsData{&getUser(r), &groups, total, App.Parliament.Base(), has_constituency,
                   staleNote(*got)});
}

// Sends the frame at once without waiting for the service. The slow part, fetching and building
// the rows, is left to ParliamentVotesRowsFragment.
void Web::ParliamentVotesPage(ResponseWriter& w, Request& r) const {
    render(w, r, 200, "parliamentvotes", ParliamentVotesData{&getUser(r), std::string(kPeriod)});
}

// Works in three steps: get the documents through the cache, build the HTML as one string off the
// loop, then write it. Nothing of the body is written before the last step, so a failure in either
// of the first two can still be answered as an error.
void Web::ParliamentVotesRowsFragment(ResponseWriter& w, Request& r) const {
    auto got = ask<parliament::Documents>(answers(App).Documents, std::string(kPeriod), w, [&] {
        return App.Parliament.ListDocuments({.Chamber = {"NR"}, .Period = {std::string(kPeriod)}});
    });
    if (!got) return serverError(w, r, got.error());
    // About 1 MB of HTML: built off the loop, whose other connections would
    // wait for it, and written once built.
    auto html = platform::RunBlocking([&] {
        // Runs inside the blocking call and uses got and r by reference. Both are locals or
        // parameters of the handler, which goes on only when the result is there, so they stay
        // valid meanwhile.
        ParliamentVotesRows rows = voteRows(got->Value->Docs);
        // Set on the new rows and not on the answer, which other requests may share through the
        // cache.
        rows.StaleNote = staleNote(*got);
        // The fragment is returned as text instead of being written here, so the response writer
        // is not touched off the loop. ToValue turns the rows into the template's value while they
        // still exist.
        return fragmentHTML(r, "parliamentvotesrows", ht::ToValue(rows));
    });
    // A second error check, apart from the one for the service: this one covers the building of
    // the HTML.
    if (!html) return serverError(w, r, html.error());
    writeFragment(w, 200, *html);
}

// Turns the rest of the route into a service path and shows the vote found there. An item the
// service does not know arrives as a successful but empty optional, so it is told apart from a
// failed request: the first gives 404, the second a server error.
void Web::ParliamentVoteDetailPage(ResponseWriter& w, Request& r) const {
    const std::string_view param = r.params.Get("path");
    // Checked before the service is asked: without this, an empty rest would ask for "/gegenstand"
    // alone, which names no item.
    if (param.empty() || param == "/") return textError(w, 400);
    // Joined without a slash, as the parameter starts with one: "/b/2" gives "/gegenstand/b/2".
    // The string is a copy, because it is needed as a cache key and later as a member of the
    // record.
    std::string path = "/gegenstand" + std::string(param);
    auto got = ask<std::optional<parliament::DocumentVoteDetail>>(
        answers(App).Votes, path, w, [&] { return App.Parliament.GetDocumentVote(path); });
    if (!got) return serverError(w, r, got.error());
    // Not the router's "404 page not found": the page exists, the service has nothing.
    if (!*got->Value) return platform::http::Error(w, "Not Found", 404);
    // Two dereferences lead from the answer's pointer to the optional and on to the detail, whose
    // address is then taken; the test above makes the second one valid. The move of path is its
    // last use, after the fetch that refers to it.
    render(w, r, 200, "parliamentvotedetail",
           ParliamentVoteDetailData{&getUser(r), &**got->Value, std::move(path),
                                    App.Parliament.Base(), staleNote(*got)});
}

}  // namespace web
