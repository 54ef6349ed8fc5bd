// The reader of the pages' answers gives what the platform reader gives,
// records and errors alike, over the saved answers and over answers of every
// shape that one of the two readers treats in a way of its own.
#include "cmd/molvan/parliament/answer_reader.hpp"

#include <gtest/gtest.h>

#include "cmd/molvan/parliament/testing/standin.hpp"

namespace parliament {
namespace {

// Every field of the records, or the error, as one text to compare.
std::string shown(const platform::Result<std::vector<Member>>& got) {
    // An error becomes its message behind a prefix, so two failures match only when their messages
    // do, and a failure cannot pass for an empty list, which is shown as empty text.
    if (!got) return "error: " + got.error().Message();
    std::string out;
    for (const Member& m : *got) {
        for (const std::string* f :
             {&m.Name, &m.FirstName, &m.LastName, &m.Faction, &m.FractionName, &m.Role,
              &m.Constituency, &m.PhotoURL, &m.Path}) {
            // The bar closes each field, so text that slipped into the neighbouring field still
            // differs: "ab" and "" give "ab||", while "a" and "b" give "a|b|".
            out += *f + "|";
        }
        out += m.Active ? "active\n" : "inactive\n";
    }
    return out;
}

std::string shown(const platform::Result<Documents>& got) {
    if (!got) return "error: " + got.error().Message();
    // The count is compared apart from the rows: an answer may say 7 and hold three rows, and a
    // reader that counted the rows itself would then differ.
    std::string out = "count " + std::to_string(got->Count) + "\n";
    for (const Document& d : got->Docs) {
        for (const std::string* f :
             {&d.Date, &d.Title, &d.Number, &d.GPCode, &d.Type, &d.Topics, &d.VoteResult,
              &d.VotesFor, &d.VotesAgainst, &d.VoteText, &d.Path, &d.RouteID}) {
            out += *f + "|";
        }
        out += "\n";
    }
    return out;
}

// The body into a reader of `kind` in pieces of `piece` bytes, read in parts
// of `part` bytes; then `read` over it.
template <class Read>
auto readIn(AnswerReader::Kind kind, const std::string& body, size_t piece, size_t part,
            Read read) {
    auto reader = AnswerReader::Take(kind, "XXVIII", part);
    for (size_t at = 0; at < body.size(); at += piece) {
        // substr shortens the last piece: a body of 150 bytes in pieces of 61 arrives as 61, 61
        // and 28. An empty body appends nothing, so the reader is asked without having got a byte.
        reader->Append(std::string_view(body).substr(at, piece));
    }
    reader->AwaitParts();
    auto got = read(*reader);
    // The result owns its records, so the reader can go back before they are compared; a later
    // Take may then get this used one.
    AnswerReader::Give(std::move(reader));
    return got;
}

// The platform reader's answer beside the reader's, each from the same body:
// whole, and in small pieces read in parts of a row or two, whose ends are
// cut from the text alone.
void expectSame(const std::string& name, const std::string& body) {
    auto platform_answer = ReadFilterResponse(body);
    // A failure of the platform reader is wrapped in the result type of each kind: its message
    // takes the same form as the reader's own error, and MembersOf runs only over a parsed answer.
    std::string want_members =
        platform_answer ? shown(MembersOf(*platform_answer, "XXVIII"))
                        : shown(platform::Result<std::vector<Member>>(platform_answer.error()));
    std::string want_docs = platform_answer
                                ? shown(DocumentsOf(*platform_answer))
                                : shown(platform::Result<Documents>(platform_answer.error()));
    const auto members = [](AnswerReader& r) { return r.Members(); };
    const auto docs = [](AnswerReader& r) { return r.Docs(); };
    using enum AnswerReader::Kind;
    for (int round = 0; round < 2; ++round) {  // the second takes the kept readers
        // One byte more than the body, which so arrives in a single piece and cannot fill a part.
        const size_t whole = body.size() + 1;
        EXPECT_EQ(shown(readIn(kMembers, body, whole, whole, members)), want_members) << name;
        EXPECT_EQ(shown(readIn(kDocuments, body, whole, whole, docs)), want_docs) << name;
        // Pieces of 61 bytes can break off inside a text, an escape or a row. A part of 8 bytes is
        // smaller than even the nine bytes of a row like ["a","1"].
        EXPECT_EQ(shown(readIn(kMembers, body, 61, 8, members)), want_members) << name << ", parts";
        EXPECT_EQ(shown(readIn(kDocuments, body, 61, 8, docs)), want_docs) << name << ", parts";
    }
}

TEST(AnswerReaderTest, SavedAnswers) {
    for (const char* file : {"filter-409.json", "filter-101.json"}) {
        expectSame(file, testing::ReadFile(file));
    }
    // expectSame would also hold if both readers failed or found no rows, so this checks that
    // records do come out. Eight pieces of 16 KiB make up one part of the usual 128 KiB.
    auto members =
        readIn(AnswerReader::Kind::kMembers, testing::ReadFile("filter-409.json"), 16 << 10,
               AnswerReader::kPartBytes, [](AnswerReader& r) { return r.Members(); });
    ASSERT_TRUE(members) << members.error().Message();
    EXPECT_FALSE(members->empty());
}

std::string persons(const std::string& cells) {
    // The cells are the comma-joined JSON text of the only row, put in as they are. There may be
    // fewer than the header's five columns, as with just a name and its attributes.
    return R"({"count":1,"header":[{"label":"Name"},{"label":"Attribute"},{"label":"nachname"},)"
           R"({"label":"Bio"},{"label":"THEMEN"}],"rows":[[)" +
           cells + "]]}";
}

std::string active(const std::string& extra = "") {
    // The extra text lands inside the object after its last key, so it has to bring its own comma:
    // ,"aktiv":false makes a second "aktiv" key.
    return R"({"aktiv":true,"gp_code":["XXVIII"],"mandate_detail":[{"gp_code":"XXVIII",)"
           R"("mand_code":"NR","wahlpartei_code":"SPÖ","fraktion":"Klub S"}])" +
           extra + "}";
}

// Documents of a header's three columns, a row each.
std::string documents(const std::vector<std::string>& rows, const std::string& after = "") {
    // The count stays 3 however many rows are passed. The text in after goes behind the list but
    // inside the root object, so a "count":7 there repeats a key that was already read.
    std::string out = R"({"count":3,"header":[{"label":"Datum"},{"label":"Nummer"},)"
                      R"({"label":"THEMEN"}],"rows":[)";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + "]" + after + "}";
}

TEST(AnswerReaderTest, AnswersOfEveryShape) {
    struct Case {
        std::string name, body;
    };
    const std::string a = active();
    // Inside the root, the rows and a row: 64 levels in all, then 65.
    const std::string deep64 = std::string(61, '[') + std::string(61, ']');
    const std::string deep65 = std::string(62, '[') + std::string(62, ']');
    // A case names no expected result, since the platform reader's output is the expectation. Some
    // values sit at an edge: 9223372036854775808 is one past the largest int64,
    // 18446744073709551615 is the largest uint64, and 1e-400 is below the smallest double. The 80
    // bytes of "cut short" end inside the header, before any row. Texts such as "],[" look like
    // the border of two rows, so a cut has to heed quotes and nesting.
    const Case cases[] = {
        {"a member", persons(R"("N",)" + a + R"(,"L","/p/1",["x","y"])")},
        {"not JSON", "<html>" + std::string(300, 'x')},
        {"empty", ""},
        {"null", "null"},
        {"a list", "[1,2]"},
        {"trailing data", persons(R"("N",)" + a) + " x"},
        {"white space around", " \n" + persons(R"("N",)" + a) + "\r\n\t "},
        {"cut short", persons(R"("N",)" + a).substr(0, 80)},
        {"keys in other letter case", R"({"COUNT":3,"Rows":[["d"]],"Header":[{"LABEL":"Datum"}]})"},
        {"repeated keys: the last wins",
         R"({"count":1,"count":2,"header":[{"label":"Datum","label":"Nummer"}],"rows":[["x"]],)"
         R"("rows":[["y"]]})"},
        {"repeated attribute keys", persons(R"("N",)" + active(R"(,"aktiv":false)"))},
        {"attributes without mandates", persons(R"("N",{"aktiv":true,"gp_code":["XXVIII"]})")},
        {"periods and mandates that are no lists",
         persons(R"("N",{"aktiv":true,"gp_code":"XXVIII","mandate_detail":{"gp_code":"XXVIII"}})")},
        {"count null", R"({"count":5,"count":null,"rows":[]})"},
        {"count a fraction", R"({"count":1.5})"},
        {"count beyond int64", R"({"count":9223372036854775808})"},
        {"count -0", R"({"count":-0,"rows":[]})"},
        {"a label that is a number", R"({"header":[{"label":1}]})"},
        {"hidden that is a text", R"({"header":[{"label":"x","hidden":"no"}]})"},
        {"a header that is null, rows that are null", R"({"header":null,"rows":null})"},
        {"a null row and a short row", R"({"header":[{"label":"Datum"},{"label":"Nummer"}],)"
                                       R"("rows":[null,["d"],[]]})"},
        {"a row that is an object", R"({"rows":[{}]})"},
        {"names as numbers", persons(R"(12,)" + a + R"(,0,-0,1e2)")},
        {"fractions and large numbers",
         persons(R"(1.50,)" + a + R"(,-0.0,18446744073709551615,1e-400)")},
        {"lists with numbers", persons(R"("N",)" + a + R"(,"L","/p",[1.0,"a"])")},
        {"escapes and markup", persons(R"("N\"\u00e9<&\u2028",)" + a +
                                       R"(,"L","/p",["\u003c\/b>","\t",{"k":"\ud83d\ude00"}])")},
        {"invalid UTF-8", persons("\"a\xff\xfe b\"," + a)},
        {"a lone surrogate", persons(R"("\ud800",)" + a)},
        {"nesting at the limit", persons(R"("N",)" + a + ",\"L\",\"/p\"," + deep64)},
        {"nesting past the limit", persons(R"("N",)" + a + ",\"L\",\"/p\"," + deep65)},
        {"documents", testing::ReadFile("filter-101.json")},
        // Where the rows' ends are cut from the text alone.
        {"a row's end inside a text and in nested lists",
         documents({R"(["x],[y",[["a"],["b"]],[[],[[]]]])", R"(["d],[","n","t"])", "null",
                    R"(["e","],[],[",["],["]])"})},
        {"rows named again after the list",
         documents({R"(["a","1"])", R"(["b","2"])", R"(["c","3"])"}, R"(,"rows":[["z"]])")},
        {"a header after the rows", documents({R"(["a","1"])", R"(["b","2"])", R"(["c","3"])"},
                                              R"(,"header":[{"label":"Nummer"}])")},
        {"the count after the rows",
         documents({R"(["a","1"])", R"(["b","2"])", R"(["c","3"])"}, R"(,"count":7)")},
        {"rows named inside the header",
         R"({"header":[{"rows":[1],"label":"Datum"}],"rows":[["a","1"],["b","2"],["c","3"]]})"},
        {"many rows, then trailing data",
         documents({R"(["a","1"])", R"(["b","2"])", R"(["c","3"])"}) + "]"},
        {"a number in a late row",
         documents({R"(["a","1"])", R"(["b","2"])", R"(["c","3"])", R"(["d",1.50])"})},
        {"a row nested to the limit among many",
         documents({R"(["a","1"])", R"(["b","2"])", "[\"d\"," + deep64 + "]", R"(["e"])"})},
        {"a row nested past the limit among many",
         documents({R"(["a","1"])", R"(["b","2"])", "[\"d\"," + deep65 + "]", R"(["e"])"})},
    };
    // Each body is read eight times, four ways in two rounds. Kept readers also pass from one case
    // to the next, so state left by a broken body would show up in a later case.
    for (const Case& c : cases) expectSame(c.name, c.body);
}

}  // namespace
}  // namespace parliament
