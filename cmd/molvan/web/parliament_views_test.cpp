/*
 * Checks the view builders against small hand-made records, and the party colours against answers
 * saved on disk. The expected values pin down the edge cases: odd list texts, dates that do not
 * exist, ties between groups and between parties, and byte order in names. The saved answers are
 * opened by a relative path, so the tests must run from the directory that holds tests/data.
 */
#include "cmd/molvan/web/parliament_views.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace web {
namespace {

using parliament::Document;
using parliament::Member;
using Texts = std::vector<std::string>;

TEST(ParliamentViewsTest, TypeLabels) {
    EXPECT_EQ(typeLabel("RV"), "Regierungsvorlage");
    EXPECT_EQ(typeLabel("XYZ"), "XYZ");
    // Codes are case-sensitive: the lower-case form is unknown and comes back as it is.
    EXPECT_EQ(typeLabel("rv"), "rv");
    EXPECT_EQ(typeLabel("BEU"), typeLabel("BEU2"));
    EXPECT_EQ(typeLabel("SINF"), "Schriftliche Information (§ 31c GOG-NR)");
    const char* codes[] = {
        "J",    "M",    "JPR",  "ABPR", "AB",    "A",    "A(E)", "AA",      "AAA",  "AEA",
        "AUA",  "AUB",  "UEA",  "EAA",  "E",     "RV",   "RVS",  "BNR",     "BS",   "BUA",
        "BRG",  "BRH",  "BRA",  "BEU",  "BV",    "BUV",  "BA",   "BI",      "PET",  "VOLKBG",
        "IMM",  "AMIN", "WA",   "WF",   "WV",    "RGER", "KOMM", "KOMMAUS", "AS",   "ASEU",
        "FS",   "SINF", "TRAU", "USVL", "FVUSE", "URH2", "EUSV", "EUBM",    "EUPA", "BEU2",
        "GO01", "GO04", "GO05", "GO06", "GO09",  "GO12", "GO13", "GO14",    "GO18", "GO20",
        "GO32", "GO35", "GO53", "GO67", "GO71",  "GO75", "GO99"};
    // Guards the list above against losing an entry unnoticed. A code added to the table needs
    // adding here too, or it stays untested.
    EXPECT_EQ(std::size(codes), 67u);
    // An unknown code is returned unchanged, so a result that differs from the code shows that the
    // table has an entry for it.
    for (const char* c : codes) EXPECT_NE(typeLabel(c), c) << c;
}

TEST(ParliamentViewsTest, JSONStringArrays) {
    struct Case {
        std::string text;
        Texts want;
    };
    // The cases cover both ways through the parser. Simple lists, with or without spaces, end in
    // the quick scan; escapes, null entries and a broken UTF-8 byte need Decode. One wrong element
    // or trailing text empties the whole result, while a null inside a list becomes an empty text.
    Case cases[] = {
        {"", {}},
        {"null", {}},
        {"[]", {}},
        {R"(["FPÖ","ÖVP"])", {"FPÖ", "ÖVP"}},
        {R"( ["a"] )", {"a"}},
        {R"(["a",1])", {}},
        {R"(["a"] x)", {}},
        {R"("a")", {}},
        {"Dafür: F, V", {}},
        {R"(["a")", {}},
        {R"([null,"b"])", {"", "b"}},
        {R"([ "a" ,	"b" ] )", {"a", "b"}},
        {R"(["a\"b","\u00e9\/"])", {"a\"b", "é/"}},
        {"[\"a\tb\"]", {}},
        {"[\"a\xff\"]", {"a\xEF\xBF\xBD"}},
        {R"(["a",])", {}},
        {R"([,"a"])", {}},
        {R"(["a""b"])", {}},
        {R"(["a"])"
         "\n",
         {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseJSONStringArray(c.text), c.want) << c.text;
}

TEST(ParliamentViewsTest, MembersByGroup) {
    std::vector<Member> ms;
    auto add = [&](const std::string& group, const std::string& last, int n) {
        for (int i = 0; i < n; ++i) ms.push_back({.LastName = last, .FractionName = group});
    };
    // B-Klub is added in two runs, 39 and 1, with A-Klub between them, so the grouping cannot rely
    // on neighbours. A-Klub reaches 1 + 1 + 58 = 60, the same size as C-Klub.
    add("B-Klub", "Mayer", 39);
    add("A-Klub", "Zach", 1);
    add("A-Klub", "Öhler", 1);
    add("A-Klub", "Aigner", 58);
    add("B-Klub", "Zach", 1);
    add("C-Klub", "Huber", 60);
    std::vector<FactionGroup> gs = groupMembers(ms);
    ASSERT_EQ(gs.size(), 3u);
    EXPECT_EQ(gs[0].Name, "A-Klub");  // 60, first seen before C-Klub's 60
    EXPECT_EQ(gs[1].Name, "C-Klub");
    EXPECT_EQ(gs[2].Name, "B-Klub");
    EXPECT_EQ(gs[2].Members.size(), 40u);
    const auto& a = gs[0].Members;
    EXPECT_EQ(a.front().LastName, "Aigner");
    // The 58 members named Aigner fill positions 0 to 57, though they were added last.
    EXPECT_EQ(a[58].LastName, "Zach");
    EXPECT_EQ(a[59].LastName, "Öhler");  // byte order: Ö (0xC3) after Z
}

// Without vote texts the document has two empty lists and so counts as no vote.
Document doc(std::string date, std::string type, std::string votes_for = "",
             std::string votes_against = "") {
    return {.Date = std::move(date),
            .Title = "T",
            .Number = "N",
            .Type = std::move(type),
            .VotesFor = std::move(votes_for),
            .VotesAgainst = std::move(votes_against),
            .RouteID = "XXVIII/I/1"};
}

TEST(ParliamentViewsTest, RowsNewestFirstByType) {
    // The BI document is the newest and opens the first group, yet must end up last: the sizes are
    // RV 4, XYZ 2, BI 1.
    ParliamentVotesRows rows = voteRows({
        doc("03.02.2025", "RV"),
        doc("", "RV"),
        doc("15.01.2025", "RV"),
        doc("31.02.2025", "XYZ"),  // no such day
        doc("28.02.2025", "RV"),
        doc("1.2.2025", "XYZ"),
        doc("01.01.2026", "BI", R"(["S"])"),
    });
    ASSERT_EQ(rows.Groups.size(), 3u);
    const ParliamentTypeGroup& rv = rows.Groups[0];
    EXPECT_EQ(rv.Label, "Regierungsvorlage");
    EXPECT_EQ(rv.Code, "RV");
    Texts dates;
    for (const auto& v : rv.Docs) dates.push_back(v.Date);
    // The keys run 20250228, 20250203, 20250115, -1. Sorting the texts themselves would put 15.01.
    // ahead of 03.02.
    EXPECT_EQ(dates, (Texts{"28.02.2025", "03.02.2025", "15.01.2025", ""}));
    EXPECT_FALSE(rv.HasVotes);
    EXPECT_EQ(rows.Groups[1].Label, "XYZ");
    EXPECT_EQ(rows.Groups[2].Label, "Bürgerinitiative");
    // A list on one side is enough to make a vote.
    EXPECT_TRUE(rows.Groups[2].HasVotes);
    EXPECT_EQ(rows.Groups[2].Docs[0].RouteID, "XXVIII/I/1");
    EXPECT_EQ(rows.TotalVotes, 1);
}

TEST(ParliamentViewsTest, PartyTallies) {
    std::vector<Document> docs;
    // Adds n documents with the same two lists, so the sums below can be worked out from the
    // calls.
    auto votes = [&](int n, const std::string& f, const std::string& a) {
        for (int i = 0; i < n; ++i) docs.push_back(doc("01.01.2025", "RV", f, a));
    };
    votes(3, R"(["S","V","G"])", "[]");
    votes(2, R"(["S","V"])", R"(["G"])");
    // A JSON null gives the same empty list as "[]" does.
    votes(5, R"(["S","V"])", "null");
    votes(2, R"(["V"])", R"(["S"])");
    votes(3, "[]", R"(["S","V"])");
    votes(1, "Dafür: S", "");  // not JSON: no party, no vote
    ParliamentVotesRows rows = voteRows(docs);
    ASSERT_EQ(rows.Parties.size(), 3u);
    // S 10/5 and V 12/3 both sum to 15: S sorts first; then G 3/2.
    EXPECT_EQ(rows.Parties[0].Code, "S");
    // S is named for in 3 + 2 + 5 documents and against in 2 + 3.
    EXPECT_EQ(rows.Parties[0].For, 10);
    EXPECT_EQ(rows.Parties[0].Against, 5);
    EXPECT_EQ(rows.Parties[1].Code, "V");
    // V is named for in 3 + 2 + 5 + 2 documents, and against in the 3 where no party was for.
    EXPECT_EQ(rows.Parties[1].For, 12);
    EXPECT_EQ(rows.Parties[1].Against, 3);
    EXPECT_EQ(rows.Parties[2].Code, "G");
    EXPECT_EQ(rows.Parties[2].For, 3);
    EXPECT_EQ(rows.Parties[2].Against, 2);
    // Sixteen documents, less the one whose text is not JSON. The total counts documents, whereas
    // the parties' numbers count mentions.
    EXPECT_EQ(rows.TotalVotes, 15);

    // A repeated code is not merged: both mentions count.
    ParliamentVotesRows twice = voteRows({doc("01.01.2025", "RV", R"(["S","S"])")});
    EXPECT_EQ(twice.Parties.at(0).For, 2);
    // One list is broken and the other empty, so the document keeps its group but brings no vote
    // and no party.
    ParliamentVotesRows none = voteRows({doc("01.01.2025", "RV", "{", "[]")});
    EXPECT_EQ(none.TotalVotes, 0);
    EXPECT_FALSE(none.Groups.at(0).HasVotes);
    EXPECT_TRUE(none.Parties.empty());
}

// A file that cannot be opened gives an empty string, with no error raised here.
std::string readData(const std::string& name) {
    std::ifstream in("tests/data/parliament/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every party the saved answers name, in the member list, the vote lists and
// a vote's detail, has a colour of its own, and the detail's is the one its
// answer carries.
TEST(ParliamentViewsTest, PartyColorsOfTheSavedAnswers) {
    // Fetched through a name that is not in the table, so the test need not repeat the fallback
    // value.
    const std::string grey(partyColor("Ohne Klub"));
    std::set<std::string> parties;
    auto members = parliament::ReadFilterResponse(readData("filter-409.json"));
    // ASSERT leaves the test on failure, so the result is not dereferenced below without a value.
    ASSERT_TRUE(members) << members.error().Message();
    for (const Member& m : parliament::MembersOf(*members, "XXVIII")) parties.insert(m.Faction);
    auto docs = parliament::ReadFilterResponse(readData("filter-101.json"));
    ASSERT_TRUE(docs) << docs.error().Message();
    for (const Document& d : parliament::DocumentsOf(*docs).Docs) {
        for (const auto& list : {d.VotesFor, d.VotesAgainst}) {
            for (const std::string& p : parseJSONStringArray(list)) parties.insert(p);
        }
    }
    auto detail = parliament::ReadDetail(readData("detail-XXVIII-I-251.json"));
    ASSERT_TRUE(detail) << detail.error().Message();
    auto vote = parliament::DocumentVoteOf(*detail);
    ASSERT_TRUE(vote);
    // Without the fixed count, an empty list would let the loop below pass without checking a
    // colour.
    ASSERT_EQ(vote->Factions.size(), 5u);
    for (const parliament::VoteFaction& f : vote->Factions) {
        EXPECT_EQ(partyColor(f.Name), f.Color) << f.Name;
        parties.insert(f.Name);
    }
    // Drops the empty name, which stands for no party; erasing it does nothing if none came in.
    parties.erase("");
    // The member list writes "Grüne", the vote lists "GRÜNE".
    EXPECT_EQ(parties, (std::set<std::string>{"FPÖ", "GRÜNE", "Grüne", "NEOS", "SPÖ", "ÖVP"}));
    std::set<std::string_view> colors;
    for (const std::string& p : parties) {
        EXPECT_NE(partyColor(p), grey) << p;
        colors.insert(partyColor(p));
    }
    // Six names but five colours, since the two spellings of the Greens share one.
    EXPECT_EQ(colors.size(), 5u);
    EXPECT_EQ(partyColor("Grüne"), partyColor("GRÜNE"));
}

}  // namespace
}  // namespace web
