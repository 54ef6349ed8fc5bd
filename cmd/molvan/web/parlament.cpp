// The parliament pages: the National Council's members and votes, read live
// from the Parliament's open-data service.
#include <algorithm>

#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/parlviews.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/htmltemplate/value.hpp"
#include "platform/http/response.hpp"

namespace ht = platform::htmltemplate;

namespace parlament {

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

const ht::RecordType& TemplateRecord(const DocGroup*) {
    static const ht::RecordType t = ht::Fields<DocGroup>("DocGroup")
                                        .Field("Title", &DocGroup::Title)
                                        .Field("Files", &DocGroup::Files);
    return t;
}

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

constexpr std::string_view kPeriod = "XXVIII";

// ServiceURL: the service's address, for links to its own pages.
struct mpsData {
    const data::User* AuthenticatedUser = nullptr;
    const std::vector<factionGroup>* Groups = nullptr;
    int64_t Total = 0;
    std::string ServiceURL;
    bool HasConstituency = false;  // the Wahlkreis column only when the data has one
};

struct parlVotesData {
    const data::User* AuthenticatedUser = nullptr;
    std::string Period;
};

struct parlVoteDetailData {
    const data::User* AuthenticatedUser = nullptr;
    const parlament::DocumentVoteDetail* Detail = nullptr;
    std::string Path;
    std::string ServiceURL;
};

}  // namespace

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

const ht::RecordType& TemplateRecord(const parlVotesRows*) {
    static const ht::RecordType t = ht::Fields<parlVotesRows>("parlVotesRows")
                                        .Field("Groups", &parlVotesRows::Groups)
                                        .Field("TotalVotes", &parlVotesRows::TotalVotes)
                                        .Field("Parties", &parlVotesRows::Parties);
    return t;
}

namespace {

const ht::RecordType& TemplateRecord(const mpsData*) {
    static const ht::RecordType t = ht::Fields<mpsData>("mpsData")
                                        .Field("AuthenticatedUser", &mpsData::AuthenticatedUser)
                                        .Field("Groups", &mpsData::Groups)
                                        .Field("Total", &mpsData::Total)
                                        .Field("ServiceURL", &mpsData::ServiceURL)
                                        .Field("HasConstituency", &mpsData::HasConstituency);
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
                                        .Field("ServiceURL", &D::ServiceURL);
    return t;
}

}  // namespace

void Web::MembersOfParliamentPage(ResponseWriter& w, Request& r) const {
    auto members = App.Parlament.ListNRMembers(kPeriod);
    if (!members) return serverError(w, r, members.error());
    const auto total = static_cast<int64_t>(members->size());
    const bool has_constituency = std::any_of(
        members->begin(), members->end(), [](const auto& m) { return !m.Constituency.empty(); });
    const std::vector<factionGroup> groups = groupMembers(std::move(*members));
    render(w, r, 200, "mps",
           mpsData{&getUser(r), &groups, total, App.Parlament.Base(), has_constituency});
}

void Web::ParlVotesPage(ResponseWriter& w, Request& r) const {
    render(w, r, 200, "parlvotes", parlVotesData{&getUser(r), std::string(kPeriod)});
}

void Web::ParlamentDispatch(ResponseWriter& w, Request& r) const {
    if (r.params.Get("path") == "/rows") return ParlVotesRowsFragment(w, r);
    ParlVoteDetailPage(w, r);
}

void Web::ParlVotesRowsFragment(ResponseWriter& w, Request& r) const {
    auto docs = App.Parlament.ListDocuments({.Chamber = {"NR"}, .Period = {std::string(kPeriod)}});
    if (!docs) return serverError(w, r, docs.error());
    const parlVotesRows rows = voteRows(docs->Docs);
    renderFragment(w, r, 200, "parlvotesrows", rows);
}

void Web::ParlVoteDetailPage(ResponseWriter& w, Request& r) const {
    const std::string_view param = r.params.Get("path");
    if (param.empty() || param == "/") return textError(w, 400);
    std::string path = "/gegenstand" + std::string(param);
    auto detail = App.Parlament.GetDocumentVote(path);
    if (!detail) return serverError(w, r, detail.error());
    // Not the router's "404 page not found": the page exists, the service has nothing.
    if (!*detail) return platform::http::Error(w, "Not Found", 404);
    render(w, r, 200, "parlvotedetail",
           parlVoteDetailData{&getUser(r), &**detail, std::move(path), App.Parlament.Base()});
}

}  // namespace web
