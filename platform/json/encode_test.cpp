/*
 * Compares encoder output with exact expected text for records, envelopes, numbers, bytes, times
 * and raw or DOM values. The record types and their field lists come first, then the helper
 * encoded, which most cases use to turn a value into a string. The failure cases call
 * AppendEncoded or Encode directly, since encoded treats an error as a test failure.
 */
#include "platform/json/encode.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace platform::json {
namespace {

// Lists its fields through a JsonFields member, while the other records here use a Fields
// specialization, so both ways of describing a record are exercised.
struct Option {
    int64_t ID = 0;
    int64_t IssueID = 0;
    std::string Label;
    static constexpr auto JsonFields() {
        return std::make_tuple(Field("id", &Option::ID), Field("issue_id", &Option::IssueID),
                               Field("label", &Option::Label));
    }
};

struct Issue {
    int64_t ID = 0;
    std::string Title;
    Bytes N;
    Time Created;
    std::vector<Option> Options;
    int32_t Version = 0;
};

// Has one member for each kind of emptiness that omit-empty must judge, plus a time, which is
// never empty.
struct Sparse {
    bool B = false;
    int16_t I = 0;
    double D = 0;
    std::string S;
    std::optional<std::string> O;
    std::vector<int> V;
    std::map<std::string, int> M;
    Bytes Raw;
    // Not owned; the Option it points to must live until encoding is done.
    const Option* P = nullptr;
    Any A;
    Time T;
};

enum class Code : int32_t { kNone = 0, kConflict = 4091 };

struct ApiError {
    Code code = Code::kNone;
    std::string message;
    std::map<std::string, std::string> details;
};

}  // namespace

// Specializations of Fields cannot sit in the unnamed namespace, so it is closed before them and
// reopened after. The tuple's order is the order of the output.
template <>
struct Fields<Issue> {
    static constexpr auto value = std::make_tuple(
        Field("id", &Issue::ID), Field("title", &Issue::Title), Field("n", &Issue::N, kNotWritten),
        Field("created", &Issue::Created), Field("options", &Issue::Options, kOmitEmpty),
        Field("version", &Issue::Version));
};

template <>
struct Fields<Sparse> {
    // Every field carries kOmitEmpty, so whatever a default Sparse still writes shows which type
    // has no empty state.
    static constexpr auto value =
        std::make_tuple(Field("b", &Sparse::B, kOmitEmpty), Field("i", &Sparse::I, kOmitEmpty),
                        Field("d", &Sparse::D, kOmitEmpty), Field("s", &Sparse::S, kOmitEmpty),
                        Field("o", &Sparse::O, kOmitEmpty), Field("v", &Sparse::V, kOmitEmpty),
                        Field("m", &Sparse::M, kOmitEmpty), Field("raw", &Sparse::Raw, kOmitEmpty),
                        Field("p", &Sparse::P, kOmitEmpty), Field("a", &Sparse::A, kOmitEmpty),
                        Field("t", &Sparse::T, kOmitEmpty));
};

template <>
struct Fields<ApiError> {
    // With kOmitEmpty an enum is dropped when it equals its value-initialized form, here kNone;
    // message has no flag and is written even when empty.
    static constexpr auto value = std::make_tuple(Field("code", &ApiError::code, kOmitEmpty),
                                                  Field("message", &ApiError::message),
                                                  Field("details", &ApiError::details, kOmitEmpty));
};

namespace {

// On failure this records a test failure with the error's message and returns "", so the caller's
// comparison still runs instead of reading a missing result.
template <class T>
std::string encoded(const T& v, Indent indent = Indent::kCompact) {
    auto r = Encode(v, indent);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
}

// The title holds < and > so that escaping shows, and N is filled so that its absence from the
// output proves kNotWritten rather than emptiness.
Issue sampleIssue() {
    Issue issue;
    issue.ID = 7;
    issue.Title = "Budget <2027>";
    issue.N = {1, 2, 3};
    issue.Created = *Time::ParseRFC3339("2026-05-09T12:40:14.5Z");
    issue.Options = {{1, 7, "yes"}, {2, 7, "no"}};
    issue.Version = 3;
    return issue;
}

TEST(Encode, RecordFieldsInDeclaredOrderWithoutHiddenOnes) {
    EXPECT_EQ(encoded(sampleIssue()),
              R"({"id":7,"title":"Budget \u003c2027\u003e","created":"2026-05-09T12:40:14.5Z",)"
              R"("options":[{"id":1,"issue_id":7,"label":"yes"},{"id":2,"issue_id":7,)"
              R"("label":"no"}],"version":3})");
    // Without kOmitEmpty zero values stay: only the empty options list disappears, along with the
    // unwritten n.
    Issue bare;
    EXPECT_EQ(encoded(bare), R"({"id":0,"title":"","created":"0001-01-01T00:00:00Z","version":0})");
}

TEST(Encode, OmitEmptyDropsZeroEmptyAndAbsent) {
    EXPECT_EQ(encoded(Sparse{}), R"({"t":"0001-01-01T00:00:00Z"})");  // times are never empty

    Option option{1, 2, "x"};
    Sparse full;
    full.B = true;
    full.I = -3;
    full.D = 0.5;
    full.S = "s";
    full.O = "";  // present though empty
    // One zero element makes a container non-empty, since only its size counts; the same goes for
    // M and Raw below.
    full.V = {0};
    full.M = {{"k", 0}};
    full.Raw = {0};
    full.P = &option;
    full.A = 0;  // an Any holding zero is not null
    EXPECT_EQ(encoded(full),
              R"({"b":true,"i":-3,"d":0.5,"s":"s","o":"","v":[0],"m":{"k":0},"raw":"AA==",)"
              R"("p":{"id":1,"issue_id":2,"label":"x"},"a":0,"t":"0001-01-01T00:00:00Z"})");

    // kNone and the empty map both vanish, leaving only the message.
    ApiError not_found{Code::kNone, "not found", {}};
    EXPECT_EQ(encoded(not_found), R"({"message":"not found"})");
    ApiError conflict{Code::kConflict, "conflict", {{"title", "must be provided"}}};
    EXPECT_EQ(encoded(conflict),
              R"({"code":4091,"message":"conflict","details":{"title":"must be provided"}})");
}

TEST(Encode, TabIndentedLayout) {
    Object envelope{{"issue", nullptr},
                    {"empty_list", std::vector<int>{}},
                    {"empty_object", Object{}},
                    {"list", std::vector<int>{2, 3}}};
    Issue issue = sampleIssue();
    // One option is enough to show the deepest level: its fields sit four tabs in, below envelope,
    // issue, list and option.
    issue.Options.resize(1);
    // Replaces the null placeholder with a reference, so issue must stay alive until the envelope
    // has been encoded.
    envelope["issue"] = Any::Ref(issue);
    EXPECT_EQ(encoded(envelope, Indent::kTabs),
              "{\n"
              "\t\"empty_list\": [],\n"
              "\t\"empty_object\": {},\n"
              "\t\"issue\": {\n"
              "\t\t\"id\": 7,\n"
              "\t\t\"title\": \"Budget \\u003c2027\\u003e\",\n"
              "\t\t\"created\": \"2026-05-09T12:40:14.5Z\",\n"
              "\t\t\"options\": [\n"
              "\t\t\t{\n"
              "\t\t\t\t\"id\": 1,\n"
              "\t\t\t\t\"issue_id\": 7,\n"
              "\t\t\t\t\"label\": \"yes\"\n"
              "\t\t\t}\n"
              "\t\t],\n"
              "\t\t\"version\": 3\n"
              "\t},\n"
              "\t\"list\": [\n"
              "\t\t2,\n"
              "\t\t3\n"
              "\t]\n"
              "}");
    // Empty containers get no line break, and a bare scalar has no layout at all.
    EXPECT_EQ(encoded(Object{}, Indent::kTabs), "{}");
    EXPECT_EQ(encoded(7, Indent::kTabs), "7");
}

TEST(Encode, Floats) {
    struct Case {
        double in;
        std::string_view want;
    };
    // The rows sit on both sides of each switch in form: 1e20 is plain and 1e21 is not, 0.000001
    // is plain and 0.0000001 is not. 5e-324 checks that a three-digit exponent is left whole, and
    // -0.0 that the sign of zero survives.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789, "123456789"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.25e-10, "1.25e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(encoded(c.in), c.want);
    }
    EXPECT_EQ(encoded(0.1F), "0.1");  // shortest for the float's own precision
    EXPECT_EQ(encoded(1e-7F), "1e-7");
}

TEST(Encode, UnsupportedNumbersFailAndLeaveOutputAlone) {
    struct Case {
        double in;
        std::string_view message;
    };
    const Case cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string out = "kept";
        // The bad number comes last, so text has already been appended when it is met. By the end
        // the string holds kept{"a":1,"b":[1,]} and must be cut back to its first four characters.
        Object envelope{{"a", 1}, {"b", std::vector<double>{1, c.in}}};
        auto st = AppendEncoded(out, envelope);
        // Stops the test here on an unexpected success, before the error is read.
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().Message(), c.message);
        EXPECT_EQ(out, "kept");
    }
}

TEST(Encode, BytesTimesAndIntegers) {
    struct Case {
        // Already encoded text, because the rows start from values of different types.
        std::string got;
        std::string_view want;
    };
    // Parses and encodes again, so each row checks a round trip. The parse result is dereferenced
    // unchecked, so the input must be valid.
    auto t = [](std::string_view s) { return encoded(*Time::ParseRFC3339(s)); };
    // Byte strings of zero to four bytes cover each padding length, and 0xfb 0xff 0xfe reaches
    // both + and /. The -00:30 row is after 1970 in UTC but 10 ms before it in local time, so it
    // needs the day rounded down. uint8_t 200 must come out as a number, not as a character.
    const Case cases[] = {
        {encoded(Bytes{}), R"("")"},
        {encoded(Bytes{'f'}), R"("Zg==")"},
        {encoded(Bytes{'f', 'o'}), R"("Zm8=")"},
        {encoded(Bytes{'f', 'o', 'o'}), R"("Zm9v")"},
        {encoded(Bytes{0xfb, 0xff, 0xfe, 0x00}), R"("+//+AA==")"},
        {encoded(std::optional<Bytes>{}), "null"},
        {t("2026-05-09T12:40:14Z"), R"("2026-05-09T12:40:14Z")"},
        {t("2026-05-09T12:40:14.123456789+02:00"), R"("2026-05-09T12:40:14.123456789+02:00")"},
        {t("2026-05-09T12:40:14.100-05:30"), R"("2026-05-09T12:40:14.1-05:30")"},
        {t("2026-05-09T12:40:14.000Z"), R"("2026-05-09T12:40:14Z")"},
        {t("1678-01-01T00:00:00.000000001Z"), R"("1678-01-01T00:00:00.000000001Z")"},
        {t("1969-12-31T23:59:59.99-00:30"), R"("1969-12-31T23:59:59.99-00:30")"},
        {encoded(Time{}), R"("0001-01-01T00:00:00Z")"},
        {t("0001-01-01T00:00:00+00:00"), R"("0001-01-01T00:00:00Z")"},
        {encoded(Time::FromUnixNanos(0)), R"("1970-01-01T00:00:00Z")"},
        {encoded(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {encoded(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {encoded(int8_t{-5}), "-5"},
        {encoded(uint8_t{200}), "200"},
        {encoded(true), "true"},
        {encoded(std::optional<std::vector<int>>{}), "null"},
        {encoded(std::vector<std::string>{}), "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Encode, ObjectKeysInByteOrderWhateverTheInsertion) {
    Object envelope;
    envelope["zeta"] = "last";
    envelope["Alpha"] = 1;
    envelope["alpha"] = 2;
    // UTF-8 bytes are written as they are, without escapes. Strings compare as unsigned bytes, so
    // 0xc3 sorts after "zeta".
    envelope["\xc3\xa9t\xc3\xa9"] = nullptr;
    envelope["_"] = true;
    // A nested Object sorts its own keys, so count comes before page.
    envelope["metadata"] = Object{{"page", 1}, {"count", int64_t{2}}};
    EXPECT_EQ(encoded(envelope),
              R"({"Alpha":1,"_":true,"alpha":2,"metadata":{"count":2,"page":1},"zeta":"last",)"
              "\"\xc3\xa9t\xc3\xa9\":null}");
}

TEST(Encode, AnyHoldsByValueReferenceOrSharedPointer) {
    Issue issue = sampleIssue();
    // Taken before the title changes, this is the text that the copied and shared issues must
    // still give.
    const std::string want = encoded(issue);
    auto shared = std::make_shared<const Issue>(issue);
    std::string text = "owned <copy>";
    // The shared entry points to its own earlier copy of the issue, and "value" and "text" copy
    // their lvalues here. A null shared_ptr makes a null Any, written as null.
    Object envelope{{"ref", Any::Ref(issue)}, {"shared", shared},
                    {"value", issue},         {"null_shared", std::shared_ptr<const Issue>()},
                    {"text", text},           {"view", std::string_view("view")},
                    {"literal", "lit"}};
    issue.Title = "changed";  // the reference sees this; the copies do not
    // Clearing the source proves that the envelope holds its own string rather than a view.
    text.clear();
    Object copy = envelope;  // copies share, never deep-copy
    // Encoded after the change, so it must equal what the "ref" entry gives.
    std::string changed = encoded(issue);
    EXPECT_EQ(encoded(copy), R"({"literal":"lit","null_shared":null,"ref":)" + changed +
                                 R"(,"shared":)" + want + R"(,"text":"owned \u003ccopy\u003e",)" +
                                 R"("value":)" + want + R"(,"view":"view"})");
}

TEST(Encode, RawAndDomValues) {
    Object envelope{{"raw", Raw{R"( {"b" : [1.50, "\u003c<"], "a":{}} )"}},
                    {"dom", boost::json::value{{"z", 1}, {"y", "x&y"}}}};
    EXPECT_EQ(encoded(envelope),
              R"({"dom":{"z":1,"y":"x\u0026y"},"raw":{"b":[1.50,"\u003c\u003c"],"a":{}}})");
    EXPECT_EQ(encoded(Raw{"[1,{\"a\":[]}]"}, Indent::kTabs), "[\n\t1,\n\t{\n\t\t\"a\": []\n\t}\n]");
    // An unfinished object, a second value after the first, and no value at all.
    for (std::string_view bad : {"{", "[1] 2", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Encode(Raw{std::string(bad)}).ok());
    }
}

}  // namespace
}  // namespace platform::json
