// The client against the saved answers: read directly, and over HTTP from the
// stand-in service (scripts/parliament-stand-in, started by scripts/test).
#include "cmd/molvan/parliament/parliament.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/molvan/parliament/testing/standin.hpp"
#include "tests/support/service.hpp"

namespace parliament {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;

// The name goes to the shared test helper unchanged, so the saved answers read here come from the
// same ReadFile as any other test that calls it.
std::string fixture(const std::string& name) { return parliament::testing::ReadFile(name); }

// Keeps the order of the factions, so one comparison with a list checks their number, their codes
// and their sequence at once.
std::vector<std::string> codes(const std::vector<VoteFaction>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.Code);
    return out;
}

// Follows the path a live list answer takes after the transfer: ReadFilterResponse checks the
// shape and DocumentsOf turns each row into a record.
TEST(ReadTest, SavedDocumentList) {
    auto fr = ReadFilterResponse(fixture("filter-101.json"));
    ASSERT_TRUE(fr) << fr.error().Message();
    Documents d = DocumentsOf(*fr);
    // Count is copied from the answer's own "count" field and not worked out from the rows, so 128
    // beside nine documents is no contradiction.
    EXPECT_EQ(d.Count, 128);
    ASSERT_EQ(d.Docs.size(), 9u);
    std::vector<std::string> voted, against;
    for (const Document& doc : d.Docs) {
        // The vote columns hold JSON text, and only a null or missing cell reads as empty text. An
        // empty list in the cell would read as "[]" and count as voted here.
        if (!doc.VotesFor.empty() || !doc.VotesAgainst.empty()) voted.push_back(doc.Number);
        if (!doc.VotesAgainst.empty()) against.push_back(doc.Number);
    }
    EXPECT_EQ(voted, (std::vector<std::string>{"251 d.B.", "227 d.B.", "589 d.B."}));
    // Of the three documents with votes only this one has a text in the "Dagegen" column. The
    // other two have votes in favour alone.
    EXPECT_EQ(against, (std::vector<std::string>{"227 d.B."}));
    const Document& first = d.Docs[0];
    EXPECT_EQ(first.Date, "15.10.2025");
    EXPECT_EQ(first.Title, "Wasserstraßengesetz, Schifffahrtsgesetz, Änderung");
    EXPECT_EQ(first.GPCode, "XXVIII");
    EXPECT_EQ(first.Type, "RV");
    // A cell that is a list stays one text in compact JSON form. Only the detail page gives its
    // topics as separate strings.
    EXPECT_EQ(first.Topics, R"(["Inneres und Recht","Verkehr und Infrastruktur"])");
    EXPECT_EQ(first.VoteResult, "1");
    EXPECT_EQ(first.VotesFor, R"(["FPÖ","ÖVP","SPÖ","NEOS","GRÜNE"])");
    EXPECT_EQ(first.VoteText, "Dafür: F, V, S, N, G, Dagegen: -");
    EXPECT_EQ(first.Path, "/gegenstand/XXVIII/I/251");
    // RouteID is Path without its leading "/gegenstand/".
    EXPECT_EQ(first.RouteID, "XXVIII/I/251");
}

// All 27 rows must survive the reading step, and the drop to 18 must come from MembersOf, which
// leaves out rows that don't fit the period, the activity flag or the chamber.
TEST(ReadTest, SavedMemberList) {
    auto fr = ReadFilterResponse(fixture("filter-409.json"));
    ASSERT_TRUE(fr) << fr.error().Message();
    EXPECT_EQ(fr->Rows.size(), 27u);
    std::vector<Member> ms = MembersOf(*fr, "XXVIII");
    ASSERT_EQ(ms.size(), 18u);
    // MembersOf keeps the order of the rows, so index 0 is the first row that passes its filter.
    const Member& m = ms[0];
    EXPECT_EQ(m.Name, "Bauer Claudia");
    EXPECT_EQ(m.FirstName, "Claudia");
    EXPECT_EQ(m.LastName, "Bauer");
    EXPECT_EQ(m.Faction, "ÖVP");
    EXPECT_EQ(m.FractionName, "Parlamentsklub der Österreichischen Volkspartei");
    EXPECT_EQ(m.Constituency, "");  // null in every row of this answer
    EXPECT_EQ(m.Path, "/person/2295");
    // MembersOf sets none of these three fields, so this line pins the defaults of the Member
    // record.
    EXPECT_TRUE(m.Role.empty() && m.PhotoURL.empty() && m.Active);
    // The period must match as a whole text. "I" also occurs inside "XXVIII", so a search for a
    // part would wrongly return members here.
    EXPECT_TRUE(MembersOf(*fr, "I").empty());
}

// Two pages with opposite content: one with a full vote result, and one without factions, where
// the totals must stay at their defaults.
TEST(ReadTest, SavedDetailPages) {
    auto page = ReadDetail(fixture("detail-XXVIII-I-251.json"));
    ASSERT_TRUE(page) << page.error().Message();
    auto d = DocumentVoteOf(*page);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Title, "Wasserstraßengesetz, Schifffahrtsgesetz, Änderung");
    EXPECT_TRUE(d->Passed);
    // The factions stand in the order of the page's result list, which the checks of index 0 below
    // depend on.
    EXPECT_EQ(codes(d->Factions), (std::vector<std::string>{"F", "V", "S", "N", "G"}));
    EXPECT_EQ(d->Factions[0].Name, "FPÖ");
    EXPECT_EQ(d->Factions[0].Color, "#0052FB");
    EXPECT_EQ(d->Factions[0].Seats, 57);
    EXPECT_EQ(d->ForSeats, 183);
    EXPECT_EQ(d->AgainstSeats, 0);
    // All 183 seats are in favour, so 183 * 100 / 183 gives 100.
    EXPECT_EQ(d->ForPercent, 100);
    EXPECT_EQ(d->Summary, "Dafür: F, V, S, N, G, Dagegen: -");
    EXPECT_EQ(d->Comment, "");
    EXPECT_EQ(d->DocGroups.size(), 4u);
    EXPECT_EQ(d->Topics,
              (std::vector<std::string>{"Inneres und Recht", "Verkehr und Infrastruktur"}));

    auto bi = ReadDetail(fixture("detail-XXVIII-BI-8.json"));
    ASSERT_TRUE(bi);
    auto b = DocumentVoteOf(*bi);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->Passed);
    EXPECT_TRUE(b->Factions.empty());
    // Seats are only added up from result entries. Without entries the total is 0 and the
    // percentage is never computed, which also avoids a division by zero.
    EXPECT_EQ(b->ForSeats + b->AgainstSeats + b->ForPercent, 0);
    EXPECT_EQ(b->DocGroups.size(), 1u);
}

// A small answer of dataset 101 with the header `labels` and the given rows.
std::string answer101(const std::string& labels, const std::string& rows) {
    // Both arguments are pasted in as raw JSON, so the caller supplies the brackets and quotes.
    // The count is fixed at 7 whatever the rows are, which lets a test tell the count field from
    // the number of rows.
    return R"({"pages":1,"count":7,"header":)" + labels + R"(,"rows":)" + rows + "}";
}

// Each case feeds one row through the whole reading path. Cells are found by label, so a header
// whose order differs from the one in DocumentsOf, or that lacks columns, must still fill the
// right fields.
TEST(ReadTest, DocumentRowShapes) {
    const std::string header =
        R"([{"label":"Nummer"},{"label":"HIS_URL"},{"label":"Dafür"},{"label":"Datum"}])";
    // Fields that `want` leaves out are empty, so a case also states which of the compared columns
    // must not pick up a value.
    struct Case {
        std::string name, labels, row;
        Document want;
    };
    // In the case of numbers and values the path is exactly "/gegenstand/", which leaves an empty
    // RouteID, while "/x/y" lacks that prefix and is kept whole. Numbers, booleans and nested
    // values turn into text instead of failing the answer.
    Case cases[] = {
        {"full row",
         header,
         R"(["1","/gegenstand/XXVIII/I/123","[\"S\"]","01.02.2025"])",
         {.Date = "01.02.2025",
          .Number = "1",
          .VotesFor = R"(["S"])",
          .Path = "/gegenstand/XXVIII/I/123",
          .RouteID = "XXVIII/I/123"}},
        {"row shorter than the header",
         header,
         R"(["2","/x/y"])",
         {.Number = "2", .Path = "/x/y", .RouteID = "/x/y"}},
        {"null row", header, "null", {}},
        {"no Dafür column",
         R"([{"label":"Nummer"},{"label":"Dafür2"}])",
         R"(["3","[\"S\"]"])",
         {.Number = "3"}},
        {"a later column of one label wins",
         R"([{"label":"Nummer"},{"label":"Nummer"}])",
         R"(["a","b"])",
         {.Number = "b"}},
        {"numbers and values",
         header,
         R"([1234,"/gegenstand/",true,["x",{"a":null}]])",
         {.Date = R"(["x",{"a":null}])",
          .Number = "1234",
          .VotesFor = "true",
          .Path = "/gegenstand/",
          .RouteID = ""}},
        {"fractions of numbers",
         header,
         R"([1.5,null,false,-0.25])",
         {.Date = "-0.25", .Number = "1.5", .VotesFor = "false"}},
    };
    for (const Case& c : cases) {
        auto fr = ReadFilterResponse(answer101(c.labels, "[" + c.row + "]"));
        ASSERT_TRUE(fr) << c.name << ": " << fr.error().Message();
        Documents d = DocumentsOf(*fr);
        // A null row still yields one document with empty fields. The number of documents
        // therefore equals the number of rows, and this check guards the index 0 below.
        ASSERT_EQ(d.Docs.size(), 1u) << c.name;
        const Document& got = d.Docs[0];
        EXPECT_EQ(got.Date, c.want.Date) << c.name;
        EXPECT_EQ(got.Number, c.want.Number) << c.name;
        EXPECT_EQ(got.VotesFor, c.want.VotesFor) << c.name;
        EXPECT_EQ(got.Path, c.want.Path) << c.name;
        EXPECT_EQ(got.RouteID, c.want.RouteID) << c.name;
        EXPECT_EQ(d.Count, 7) << c.name;
    }
}

TEST(ReadTest, AnswersThatAreNotAFilterResponse) {
    // The fixed parts have 15, 6 and 7 bytes, so 4,972 more make 5,000. That is far over the 200
    // bytes an error message quotes.
    const std::string html = "<!DOCTYPE html><html>" + std::string(4972, 'x') + "</html>";
    ASSERT_EQ(html.size(), 5000u);
    const std::string short_text(150, 'y');
    // The expected error is compared as a whole, so a case also fixes how much of the body is
    // quoted and whether dots follow.
    struct Case {
        std::string name, body, error;  // error empty: read fine
    };
    // A body over 200 bytes is cut and gets dots, while the 150 bytes are quoted whole. Broken
    // JSON and valid JSON of the wrong shape give the same message, although two different places
    // in FilterResponseOf produce it.
    Case cases[] = {
        {"HTML page of 5,000 bytes", html,
         "unexpected response (not JSON): " + html.substr(0, 200) + "..."},
        {"150 bytes of text", short_text, "unexpected response (not JSON): " + short_text},
        {"empty body", "", "unexpected response (not JSON): "},
        {"a list", "[1,2]", "unexpected response (not JSON): [1,2]"},
        {"rows that are a text", R"({"rows":"x"})",
         R"(unexpected response (not JSON): {"rows":"x"})"},
        {"a row that is an object", R"({"rows":[{}]})",
         R"(unexpected response (not JSON): {"rows":[{}]})"},
        {"a label that is a number", R"({"header":[{"label":1}]})",
         R"(unexpected response (not JSON): {"header":[{"label":1}]})"},
        {"a count with a fraction", R"({"count":1.5})",
         R"(unexpected response (not JSON): {"count":1.5})"},
        {"trailing data", R"({"count":1} x)", R"(unexpected response (not JSON): {"count":1} x)"},
        {"cut short", R"({"rows":[["a")", R"(unexpected response (not JSON): {"rows":[["a")"},
        {"null", "null", ""},
        {"keys in other letter case", R"({"COUNT":3,"Rows":[[]],"Header":[{"LABEL":"x"}]})", ""},
        {"unknown keys", R"({"lastSync":"2026","rows":[]})", ""},
    };
    for (const Case& c : cases) {
        auto fr = ReadFilterResponse(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(fr) << c.name << ": " << fr.error().Message();
        } else {
            ASSERT_FALSE(fr) << c.name;
            EXPECT_EQ(fr.error().Message(), c.error) << c.name;
        }
    }
    // The loop checks only that this body is accepted. Here the values must also have reached
    // their fields, since a key missed for its letter case would be ignored silently and leave the
    // defaults.
    auto folded = ReadFilterResponse(R"({"COUNT":3,"Rows":[[]],"Header":[{"LABEL":"x"}]})");
    EXPECT_EQ(folded->Count, 3);
    EXPECT_EQ(folded->Header.at(0).Label, "x");
}

// The two bytes 0xFF and 0xFE can't occur in UTF-8. Each becomes its own U+FFFD, which is EF BF BD
// in bytes, so the title has two replacements and the answer as a whole still reads.
TEST(ReadTest, InvalidUTF8InsideStringsReadsAsReplacement) {
    auto fr = ReadFilterResponse(answer101(R"([{"label":"Betreff"}])", "[[\"a\xff\xfe b\"]]"));
    ASSERT_TRUE(fr) << fr.error().Message();
    EXPECT_EQ(DocumentsOf(*fr).Docs.at(0).Title, "a\xEF\xBF\xBD\xEF\xBF\xBD b");
}

TEST(ReadTest, MemberRows) {
    // There is no "vorname" column, so FirstName must come out empty while the columns after the
    // gap are still found by their labels.
    const std::string header =
        R"([{"label":"Name"},{"label":"Attribute"},{"label":"nachname"},{"label":"Wahlkreis"},{"label":"Bio"}])";
    // The name is put in quotes, but `attrs` goes in as raw JSON so that a case can pass an object
    // or a plain text. The last three cells are the same in each row.
    auto row = [](const std::string& name, const std::string& attrs) {
        return R"([")" + name + R"(",)" + attrs + R"(,"L","7A","/person/1"])";
    };
    // A mandate that meets every condition of the filter. Rows that include it and are still
    // dropped must fail for another reason.
    const std::string nr =
        R"({"gp_code":"XXVIII","mand_code":"NR","wahlpartei_code":"SPÖ","fraktion":"Klub S"})";
    // Ten rows, of which three may pass. Most of the others differ from "listed" in the one point
    // their name gives. A period given as text is not a list, so it has no items to match and the
    // row is dropped.
    const std::string rows =
        "[" +
        row("listed",
            R"({"aktiv":true,"gp_code":["XXVII","XXVIII"],"mandate_detail":[)" + nr + "]}") +
        "," +
        row("not active", R"({"aktiv":false,"gp_code":["XXVIII"],"mandate_detail":[)" + nr + "]}") +
        "," + row("aktiv missing", R"({"gp_code":["XXVIII"],"mandate_detail":[)" + nr + "]}") +
        "," +
        row("aktiv as text",
            R"({"aktiv":"true","gp_code":["XXVIII"],"mandate_detail":[)" + nr + "]}") +
        "," +
        row("other period", R"({"aktiv":true,"gp_code":["XXVII"],"mandate_detail":[)" + nr + "]}") +
        "," +
        row("period as text",
            R"({"aktiv":true,"gp_code":"XXVIII","mandate_detail":[)" + nr + "]}") +
        "," +
        row("only a BR mandate",
            R"({"aktiv":true,"gp_code":["XXVIII"],"mandate_detail":[{"gp_code":"XXVIII","mand_code":"BR","fraktion":"Klub B"}]})") +
        "," + row("attribute not an object", R"("x")") + "," +
        row("first NR mandate of the period",
            R"({"aktiv":true,"gp_code":["XXVIII"],"mandate_detail":[1,{"gp_code":"XXVII","mand_code":"NR","fraktion":"Alt"},{"gp_code":"XXVIII","mand_code":"NR","fraktion":"Klub G"},)" +
                nr + "]}") +
        "," +
        row("no party code",
            R"({"aktiv":true,"gp_code":["XXVIII"],"mandate_detail":[{"gp_code":"XXVIII","mand_code":"NR","wahlpartei_code":5,"fraktion":"Klub N"}]})") +
        "]";
    auto fr = ReadFilterResponse(R"({"header":)" + header + R"(,"rows":)" + rows + "}");
    ASSERT_TRUE(fr) << fr.error().Message();
    std::vector<Member> ms = MembersOf(*fr, "XXVIII");
    std::vector<std::string> names, groups, factions;
    // The three lists run in parallel, so a group name taken from the wrong mandate shows up at
    // the same index as the member's name.
    for (const Member& m : ms) {
        names.push_back(m.Name);
        groups.push_back(m.FractionName);
        factions.push_back(m.Faction);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"listed", "first NR mandate of the period",
                                               "no party code"}));
    EXPECT_EQ(groups, (std::vector<std::string>{"Klub S", "Klub G", "Klub N"}));
    // The second entry is empty although the row also has a mandate with "SPÖ": the search stops
    // at the first match, Klub G, which has no party code. The third has the number 5 as its code,
    // which is not a text.
    EXPECT_EQ(factions, (std::vector<std::string>{"SPÖ", "", ""}));
    EXPECT_EQ(ms[0].LastName, "L");
    EXPECT_EQ(ms[0].Constituency, "7A");
    EXPECT_EQ(ms[0].FirstName, "");  // no "vorname" column
}

// Covers how seats are summed and which pages give a detail at all. A page can read without an
// error and still have no detail, which the `present` field tells apart.
TEST(ReadTest, VoteDetailShapes) {
    struct Case {
        std::string name, body;
        bool present;
        int64_t for_seats, against_seats, percent;
        std::vector<int64_t> seats;
    };
    // The page as a whole says "infavor": true, while the entries in `result` carry their own
    // flags. The seat totals must follow the flags of the entries.
    auto vote = [](const std::string& result) {
        return R"({"content":{"title":"T","vote":{"infavor":true,"result":)" + result + "}}}";
    };
    // With 92 for and 91 against, 92 * 100 / 183 is 50.27 and is cut to 50. In the odd-infavor
    // case 10 and 30 both count against, and the bare 7 is skipped without a faction. Seats of
    // 9e18 become 0, but 999999999 lies just under the limit and is kept.
    Case cases[] = {
        {"92 for, 91 against",
         vote(R"([{"fraction":92,"infavor":true},{"fraction":91,"infavor":false}])"),
         true,
         92,
         91,
         50,
         {92, 91}},
        {"71.9 seats count as 71",
         vote(R"([{"fraction":71.9,"infavor":true}])"),
         true,
         71,
         0,
         100,
         {71}},
        {"seats as text count 0",
         vote(R"([{"fraction":"57","infavor":true}])"),
         true,
         0,
         0,
         0,
         {0}},
        {"missing or odd infavor counts against",
         vote(R"([{"fraction":10},{"fraction":30,"infavor":"true"},7])"),
         true,
         0,
         40,
         0,
         {10, 30}},
        {"huge seats count 0",
         vote(R"([{"fraction":9e18,"infavor":true},{"fraction":9e18,"infavor":true},)"
              R"({"fraction":999999999,"infavor":true}])"),
         true,
         999999999,
         0,
         100,
         {0, 0, 999999999}},
        {"no result", R"({"content":{"vote":{"infavor":true}}})", true, 0, 0, 0, {}},
        {"content as a list",
         R"({"content":[{"vote":{"result":[{"fraction":3,"infavor":true}]}}]})",
         true,
         3,
         0,
         100,
         {3}},
        {"content an empty list", R"({"content":[]})", false, 0, 0, 0, {}},
        {"content a list of texts", R"({"content":["x"]})", false, 0, 0, 0, {}},
        {"no content", R"({"pagetype":"x"})", false, 0, 0, 0, {}},
        {"null page", "null", false, 0, 0, 0, {}},
        {"trailing data after the page", R"({"content":{}} <html>)", true, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        auto page = ReadDetail(c.body);
        ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
        auto d = DocumentVoteOf(*page);
        ASSERT_EQ(d.has_value(), c.present) << c.name;
        // Without a detail there are no fields to compare, so the numbers in such a case are only
        // placeholders.
        if (!d) continue;
        std::vector<int64_t> seats;
        for (const auto& f : d->Factions) seats.push_back(f.Seats);
        EXPECT_EQ(seats, c.seats) << c.name;
        EXPECT_EQ(d->ForSeats, c.for_seats) << c.name;
        EXPECT_EQ(d->AgainstSeats, c.against_seats) << c.name;
        EXPECT_EQ(d->ForPercent, c.percent) << c.name;
    }
    // The empty text, the HTML and the cut-off object fail in the parser. The list and the plain
    // text are valid JSON and fail later, because a page has to be an object or null.
    for (std::string bad : {"", "<html>", "[1]", "\"x\"", "{\"a\":"}) {
        EXPECT_FALSE(ReadDetail(bad)) << bad;
    }
}

TEST(ReadTest, TextForms) {
    // The static vector keeps each parsed document alive after the lambda returns, because a Value
    // is read from its document. Use each result before the next call: that call may grow the
    // vector and move the documents.
    auto v = [](const std::string& json) {
        static std::vector<platform::json::Document> keep;
        keep.push_back(std::move(*platform::json::Document::Parse(json)));
        return keep.back().Root();
    };
    EXPECT_EQ(strAny(Value()), "");
    EXPECT_EQ(strAny(v("null")), "");
    EXPECT_EQ(strAny(v(R"("a\"b")")), "a\"b");
    EXPECT_EQ(strAny(v("1234")), "1234");
    // Numbers are written from their value, not copied from the input, so the exponent and the
    // trailing zero disappear.
    EXPECT_EQ(strAny(v("1.0e3")), "1000");
    EXPECT_EQ(strAny(v("true")), "true");
    // Compact form drops the spaces and writes "<" as an escape, so this text can differ from the
    // bytes the service sent.
    EXPECT_EQ(strAny(v(R"([ 1, {"a" : "<"} ])")), R"([1,{"a":"\u003c"}])");
    EXPECT_TRUE(boolAny(v("true")));
    // Only the JSON value true counts. The text "true" and the number 1 are both false, which
    // MembersOf and the vote reader rely on.
    EXPECT_FALSE(boolAny(v("\"true\"")));
    EXPECT_FALSE(boolAny(v("1")));
    // The limit applies to the kept part and the dots come on top, so a limit of 3 gives six
    // characters here. A text exactly at the limit stays as it is.
    EXPECT_EQ(truncate("abcdef", 3), "abc...");
    EXPECT_EQ(truncate("abc", 3), "abc");
}

// Keys come out in alphabetical order, not in the order of the filter's fields, because the body
// is built in a sorted map. Single values such as the type are wrapped in a list of one, and empty
// fields leave no key behind.
TEST(ReadTest, FilterBodies) {
    EXPECT_EQ(FilterBody({}), "{}");
    EXPECT_EQ(FilterBody({.Chamber = {"NR"}, .Period = {"XXVIII"}, .DateFrom = "2026-12-19"}),
              R"({"DATUM_VON":["2026-12-19"],"GP_CODE":["XXVIII"],"NRBR":["NR"]})");
    EXPECT_EQ(FilterBody({.Type = "RV", .Topics = {"a", "b"}}),
              R"({"THEMEN":["a","b"],"VHG":["RV"]})");
}

// --- over HTTP -----------------------------------------------------------

class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::RequireService("MOLVAN_TEST_PARLIAMENT_URL").empty()) return;
        key_ = parliament::testing::FreshKey("client");
    }
    // The key is part of the address the client is given. The same key is passed to SetAnswer and
    // Requests, which ties the answers and the recorded requests to this test's client.
    [[nodiscard]] std::string base() const {
        return parliament::testing::StandInURL() + "/k/" + key_;
    }
    std::string key_;
};

// Expected on the list requests and the detail request alike.
const std::vector<std::pair<std::string, std::string>> kCommonHeaders = {
    {"Accept", "application/json"},
    {"X-Requested-With", "XMLHttpRequest"},
    {"User-Agent", "Mozilla/5.0 (compatible; research-bot)"},
};

// The four calls are made in a fixed order, and the indexes into the recorded requests below
// depend on it.
TEST_F(StandInTest, OperationsSendTheServiceItsRequests) {
    Client c(base());
    auto docs = c.ListDocuments({.Chamber = {"NR"}, .Period = {"XXVIII"}});
    ASSERT_TRUE(docs) << docs.error().Message();
    EXPECT_EQ(docs->Docs.size(), 9u);
    EXPECT_EQ(docs->Count, 128);
    auto members = c.ListNRMembers("XXVIII");
    ASSERT_TRUE(members) << members.error().Message();
    EXPECT_EQ(members->size(), 18u);
    auto vote = c.GetDocumentVote("/gegenstand/XXVIII/I/251");
    ASSERT_TRUE(vote) << vote.error().Message();
    ASSERT_TRUE(*vote);
    EXPECT_EQ((*vote)->ForSeats, 183);
    auto empty = c.ListDocuments({});
    ASSERT_TRUE(empty);

    std::vector<parliament::testing::Received> got = parliament::testing::Requests(key_);
    // Each operation must cost exactly one request, without retries or a preliminary call.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].method, "POST");
    // The recorded path starts after the "/k/" part with the key, so it can be compared with the
    // plain service path.
    EXPECT_EQ(got[0].path, "/Filter/api/filter/data/101");
    EXPECT_EQ(got[0].query, "js=eval&showAll=true");
    EXPECT_EQ(got[0].body, R"({"GP_CODE":["XXVIII"],"NRBR":["NR"]})");
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].path, "/Filter/api/filter/data/409");
    // The period is not sent to the service. The whole list is fetched, and MembersOf picks the
    // period out of it afterwards.
    EXPECT_EQ(got[1].body, "{}");
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_EQ(got[2].path, "/gegenstand/XXVIII/I/251");
    EXPECT_EQ(got[2].query, "json=TRUE");
    EXPECT_EQ(got[2].body, "");
    // A GET has no body, so it must not announce a content type either.
    EXPECT_EQ(got[2].Header("Content-Type"), "");
    EXPECT_EQ(got[3].body, "{}");
    for (const auto& r : got) {
        for (const auto& [name, value] : kCommonHeaders) EXPECT_EQ(r.Header(name), value) << name;
        EXPECT_EQ(r.Header("Referer"), base() + "/");
        EXPECT_EQ(r.Header("Cookie"), "");
        EXPECT_EQ(r.Header("Authorization"), "");
        // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for the
        // server's go-ahead before it sends the body.
        EXPECT_EQ(r.Header("Expect"), "");
    }
    // One connection for all four requests.
    EXPECT_EQ(got[0].peer, got[3].peer);
}

// For lists the body decides and not the status: a 500 with valid JSON is a success, while a 503
// with HTML fails because of its text.
TEST_F(StandInTest, BadAnswersAndFailures) {
    const std::string html = "<!DOCTYPE html>" + std::string(4985, 'h');
    struct Case {
        std::string name;
        parliament::testing::Answer answer;
        std::string error_prefix;  // empty: success
    };
    // The argument is 12 * 1,048,576 = 12,582,912.
    std::string big = parliament::testing::ScaledDocumentList(12 << 20);
    Case cases[] = {
        {"HTML error page",
         {.status = 503, .body = html, .content_type = "text/html"},
         "unexpected response (not JSON): " + html.substr(0, 200) + "..."},
        {"empty body", {.status = 502, .body = ""}, "unexpected response (not JSON): "},
        {"wrong shape", {.body = R"({"rows":{"a":1}})"}, "unexpected response (not JSON): {"},
        {"status 500 with valid JSON", {.status = 500, .file = "filter-101.json"}, ""},
        {"12 MB answer", {.body = big}, ""},
        {"stall past the time-out",
         {.file = "filter-101.json", .delay_seconds = 3},
         "Post \"" + base() + "/Filter/api/filter/data/101?js=eval&showAll=true\": "},
    };
    // The stall meets a client with a time-out of a second; the others the
    // real one (a loaded machine may take more than a second for 12 MB).
    Client c(base());
    // The stalled answer is delayed by three seconds, so a limit of one second is passed with a
    // wide margin.
    Client impatient(base(), 1s);
    for (const Case& tc : cases) {
        // Replaces the answer for this test's key before each call, so the cases don't depend on
        // each other.
        parliament::testing::SetAnswer(key_, "filter-101", tc.answer);
        const Client& client = tc.answer.delay_seconds > 0 ? impatient : c;
        auto docs = client.ListDocuments({.Chamber = {"NR"}});
        if (tc.error_prefix.empty()) {
            EXPECT_TRUE(docs) << tc.name << ": " << docs.error().Message();
        } else {
            ASSERT_FALSE(docs) << tc.name;
            // Only the start of the message is fixed. For the stall that is the method and the
            // full address, and the wording of the cause after it is left open.
            EXPECT_EQ(docs.error().Message().substr(0, tc.error_prefix.size()), tc.error_prefix)
                << tc.name << ": " << docs.error().Message();
        }
    }
    // The last case left the delayed answer in place, so the big one has to be set again before
    // the rows are counted.
    parliament::testing::SetAnswer(key_, "filter-101", {.body = big});
    auto docs = c.ListDocuments({});
    ASSERT_TRUE(docs);
    EXPECT_GT(docs->Docs.size(), 10000u);

    // Nothing listens there.
    Client refused("http://127.0.0.1:" + std::to_string(parliament::testing::ClosedPort()));
    // A list is a POST and a detail page a GET, and the two checks make sure that a failed
    // connection names the right method. rfind with position 0 tests only the start of the text.
    auto r = refused.ListNRMembers("XXVIII");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("Post \"http://127.0.0.1:", 0), 0u) << r.error().Message();
    auto g = refused.GetDetail("/gegenstand/X");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message().rfind("Get \"http://127.0.0.1:", 0), 0u) << g.error().Message();
}

// GetDocumentVote has three outcomes: a detail, success without a detail, and an error. Callers
// must check both levels, as the outer result is true even when the item does not exist.
TEST_F(StandInTest, DetailPaths) {
    Client c(base());
    parliament::testing::SetAnswer(key_, "detail", {.body = R"({"content":[]})"});
    auto empty = c.GetDocumentVote("/gegenstand/XXVIII/I/9");
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_FALSE(*empty);
    // The service's 404 page: no such item, which the detail page answers with 404.
    parliament::testing::SetAnswer(key_, "detail",
                                   {.status = 404, .body = "<html>nicht da</html>"});
    // The body is HTML and would not parse, so this success can only come from the status 404. The
    // same kind of body with status 500 is an error below.
    auto unknown = c.GetDocumentVote("/gegenstand/XXVIII/I/9");
    ASSERT_TRUE(unknown) << unknown.error().Message();
    EXPECT_FALSE(*unknown);
    // Any other failed answer stays an error.
    parliament::testing::SetAnswer(key_, "detail", {.status = 500, .body = "<html>kaputt</html>"});
    EXPECT_FALSE(c.GetDocumentVote("/gegenstand/XXVIII/I/9"));
    // A path stays a path: no query or fragment can be slipped in.
    parliament::testing::SetAnswer(key_, "detail", {.body = "{}"});
    // The space, "?", "#" and the two UTF-8 bytes of "Ö" must be escaped, while "/" and "=" stay.
    // The query then holds nothing but the client's own json=TRUE.
    ASSERT_TRUE(c.GetDetail("/gegenstand/a b?x=1#f/Ö"));
    auto got = parliament::testing::Requests(key_);
    EXPECT_EQ(got.back().path, "/gegenstand/a%20b%3Fx=1%23f/%C3%96");
    EXPECT_EQ(got.back().query, "json=TRUE");
}

// All threads share one Client, so its methods must be callable at the same time without a lock on
// the caller's side.
TEST_F(StandInTest, OneClientServesManyThreads) {
    Client c(base());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 4; ++j) {
                auto m = c.ListNRMembers("XXVIII");
                // The threads only count good answers, and the main thread checks the total once.
                // A failed call or a wrong number of members leaves the total short of 16 * 4 =
                // 64.
                if (m && m->size() == 18) ++ok;
            }
        });
    }
    // Joining first makes the count final, and it also keeps `c` and `ok` alive for as long as a
    // thread uses them by reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 64);
}

}  // namespace
}  // namespace parliament
