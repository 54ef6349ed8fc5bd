/*
 * Checks Decode from the outside, by binding short JSON texts into one sample record, into maps,
 * vectors, scalars and DOM values. Tables of failing inputs pin down the kind, offset, field path,
 * key and message of an error; other tests cover key matching, null, the reported end of the value
 * and a round trip through Encode. The last part runs the recursive code at the nesting limit on a
 * small thread stack, together with Document and DocumentReader.
 */
#include "platform/json/decode.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/json/value.hpp>
#include <functional>
#include <limits>

#include "platform/json/encode.hpp"
#include "platform/json/view.hpp"

namespace platform::json {
namespace {

struct Inner {
    std::string C;
    static constexpr auto JsonFields() { return std::make_tuple(Field("c", &Inner::C)); }
};

// Two levels of records below Input make error paths of three parts possible, such as "sub.b.c".
struct Nested {
    int A = 0;
    Inner B;
    static constexpr auto JsonFields() {
        return std::make_tuple(Field("a", &Nested::A), Field("b", &Nested::B));
    }
};

// Each field covers a different reading rule: optional, integers of several widths, bytes, time,
// nested records. Hash is neither written nor read, so its key must count as unknown; "name" and
// "Name" differ only in case, to test the order of matching.
struct Input {
    std::string Title;
    std::optional<std::string> Desc;
    int64_t IssueID = 0;
    std::vector<std::string> Options;
    Nested Sub;
    Bytes Nonce;
    Time Start;
    int8_t Small = 0;
    uint32_t Count = 0;
    double Ratio = 0;
    std::string Hash;
    std::string Name;
    std::string NameUpper;
    static constexpr auto JsonFields() {
        return std::make_tuple(
            Field("title", &Input::Title), Field("desc", &Input::Desc),
            Field("issue_id", &Input::IssueID), Field("options", &Input::Options),
            Field("sub", &Input::Sub), Field("nonce", &Input::Nonce), Field("start", &Input::Start),
            Field("small", &Input::Small), Field("count", &Input::Count),
            Field("ratio", &Input::Ratio), Field("hash", &Input::Hash, kNotWritten | kNotRead),
            Field("name", &Input::Name), Field("Name", &Input::NameUpper));
    }
};

const DecodeDetail* detailOf(const Error& e) { return e.As<DecodeDetail>(); }

TEST(Decode, FailuresCarryKindAndDetail) {
    struct Case {
        std::string_view in;
        const ErrorKind* kind;  // nullptr: a plain error
        int64_t offset;         // -1: not checked
        std::string_view field;
        std::string_view key;
        std::string_view message;  // empty: not checked
    };
    // Offsets count bytes from 1 for syntax errors: in {"title" "x"} the quote that should have
    // been a colon is the 10th byte. For {"sub":[]} the bracket is the 8th byte, so the position
    // just past it is also 8.
    const Case cases[] = {
        // syntax: offset counts the offending byte
        {R"({"title" "x"})", &ErrSyntax, 10, "", "", ""},
        {R"({"title":"x",})", &ErrSyntax, 14, "", "", ""},
        {R"({"title":tru})", &ErrSyntax, 13, "", "", ""},
        {R"({"title":nulx})", &ErrSyntax, 13, "", "", ""},
        {"trux", &ErrSyntax, 4, "", "", "invalid character 'x'"},
        {R"({"issue_id":01})", &ErrSyntax, 14, "", "", ""},
        {"[1 2]", &ErrSyntax, 4, "", "", ""},
        {"{\"title\":\"a\nb\"}", &ErrSyntax, 12, "", "", ""},
        {R"({"title":"\x"})", &ErrSyntax, 12, "", "", ""},
        {R"({"issue_id":"x", "a" 1})", &ErrSyntax, 22, "", "", ""},  // syntax wins over type
        {"}", &ErrSyntax, 1, "", "", ""},
        {R"({"ratio":1e99999999999999999999})", &ErrSyntax, -1, "", "", ""},
        {R"(["\ud800"])", &ErrSyntax, -1, "", "", ""},  // lone surrogate
        // the input ends inside the value
        {R"({"title":"x")", &ErrUnexpectedEnd, -1, "", "", "unexpected end of JSON input"},
        {R"({"options":["a",)", &ErrUnexpectedEnd, -1, "", "", ""},
        {"tr", &ErrUnexpectedEnd, -1, "", "", ""},
        {"", &ErrEmpty, -1, "", "", ""},
        {" \n\t\r ", &ErrEmpty, -1, "", "", ""},
        // wrong types: path of record fields, offset after the scalar
        {R"({"issue_id":"7"})", &ErrType, 15, "issue_id", "", ""},
        {R"({"issue_id":1.5})", &ErrType, 15, "issue_id", "", ""},
        {R"({"issue_id":1e3})", &ErrType, -1, "issue_id", "", ""},
        {R"({"issue_id":9223372036854775808})", &ErrType, -1, "issue_id", "", ""},
        {R"({"small":128})", &ErrType, -1, "small", "", ""},
        {R"({"small":-129})", &ErrType, -1, "small", "", ""},
        {R"({"count":-1})", &ErrType, -1, "count", "", ""},
        {R"({"ratio":1e400})", &ErrType, -1, "ratio", "", ""},
        {R"({"ratio":"1"})", &ErrType, -1, "ratio", "", ""},
        {R"({"title":5})", &ErrType, -1, "title", "", ""},
        {R"({"options":"a"})", &ErrType, -1, "options", "", ""},
        {R"({"options":[1]})", &ErrType, -1, "options", "", ""},
        {R"({"sub":{"b":{"c":false}}})", &ErrType, -1, "sub.b.c", "", ""},
        {R"({"sub":[]})", &ErrType, 8, "sub", "", ""},  // containers: just past the bracket
        {R"({"start":5})", &ErrType, -1, "start", "", ""},
        {R"({"nonce":[1]})", &ErrType, -1, "nonce", "", ""},
        {R"({"issue_id":"x","options":5})", &ErrType, -1, "issue_id", "", ""},  // first one
        {R"( [1])", &ErrType, 2, "", "", ""},
        {R"("x")", &ErrType, 3, "", "", ""},
        // keys that no field has
        {R"({"titel":"x"})", &ErrUnknownField, -1, "", R"("titel")",
         R"(json: unknown field "titel")"},
        {R"({"sub":{"zz":1}})", &ErrUnknownField, -1, "", R"("zz")", ""},
        {R"({"hash":"x"})", &ErrUnknownField, -1, "", R"("hash")", ""},
        {R"({"a\"b\n":1})", &ErrUnknownField, -1, "", R"("a\"b\n")", ""},
        {R"({"zz":1,"issue_id":"x"})", &ErrUnknownField, -1, "", R"("zz")", ""},
        // value-level failures keep their own text
        {R"({"nonce":"YQ"})", nullptr, -1, "", "", "illegal base64 data at input byte 0"},
        {R"({"nonce":"Y!=="})", nullptr, -1, "", "", "illegal base64 data at input byte 1"},
        {R"({"nonce":"YQ==x"})", nullptr, -1, "", "", "illegal base64 data at input byte 4"},
        {R"({"nonce":"YQ="})", nullptr, -1, "", "", "illegal base64 data at input byte 3"},
        {R"({"nonce":"Y==="})", nullptr, -1, "", "", "illegal base64 data at input byte 1"},
        {R"({"nonce":"YWJj ZA=="})", nullptr, -1, "", "", "illegal base64 data at input byte 4"},
        {R"({"start":"2026-05-09"})", nullptr, -1, "", "", ""},
        {R"({"start":"0001-01-01T00:00:01Z"})", nullptr, -1, "", "", ""},
        {R"({"start":"9999-12-31T23:59:59Z"})", nullptr, -1, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A fresh record for each case, since a failed Decode may leave its destination partly
        // filled.
        Input in;
        auto r = Decode(c.in, in);
        ASSERT_FALSE(r.ok());
        const Error& e = r.error();
        if (!c.message.empty()) {
            // Compares only the beginning, so a table entry may give just the stable start of a
            // longer message.
            EXPECT_EQ(e.Message().substr(0, c.message.size()), c.message);
        }
        // Errors from base64 and time parsing have no kind, so the checks of detail below do not
        // apply to them.
        if (c.kind == nullptr) {
            EXPECT_EQ(e.Kind(), nullptr) << e.Message();
            continue;
        }
        EXPECT_TRUE(e.Is(*c.kind)) << e.Message();
        const DecodeDetail* d = detailOf(e);
        ASSERT_NE(d, nullptr);
        if (c.offset >= 0) {
            EXPECT_EQ(d->offset, c.offset);
        }
        // Compared even when the table entry is empty: a syntax error must name no field, and an
        // unknown key must leave the field path empty.
        EXPECT_EQ(d->field, c.field);
        EXPECT_EQ(d->key, c.key);
    }
}

TEST(Decode, BindsFieldsAndMatchesKeysWithoutCase) {
    Input in;
    auto r = Decode(R"({"TITLE":"t","Desc":"","Issue_ID":-9223372036854775808,)"
                    R"("options":["a","b"],"sub":{"A":2,"b":{"C":"c"}},"nonce":"AAEC\r\n/w==",)"
                    R"("start":"2026-05-09T14:40:14.5+02:00","small":-128,"count":4294967295,)"
                    R"("ratio":-0.25e-1,"name":"exact","NAME":"folded"})",
                    in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(in.Title, "t");
    EXPECT_EQ(in.Desc, std::optional<std::string>(""));
    // The smallest int64_t has no positive counterpart, so this value passes only if the sign is
    // parsed together with the digits.
    EXPECT_EQ(in.IssueID, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(in.Options, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(in.Sub.A, 2);
    EXPECT_EQ(in.Sub.B.C, "c");
    // The JSON escapes \r\n become real line breaks inside the base64 text. "AAEC" gives 0, 1, 2
    // before them, and "/w==" after them gives the single byte 0xff.
    EXPECT_EQ(in.Nonce, (Bytes{0, 1, 2, 0xff}));
    // The written offset of two hours is kept, not converted to UTC, and the fraction comes back
    // without padding zeros.
    EXPECT_EQ(in.Start.FormatRFC3339Nano(), "2026-05-09T14:40:14.5+02:00");
    EXPECT_EQ(in.Small, -128);
    EXPECT_EQ(in.Count, 4294967295U);
    EXPECT_EQ(in.Ratio, -0.025);
    // "name" matches its own field exactly; "NAME" folds to the first field that fits.
    EXPECT_EQ(in.Name, "folded");
    // Both keys went to Name, the second overwriting "exact", so the field for "Name" was never
    // touched.
    EXPECT_EQ(in.NameUpper, "");
}

TEST(Decode, NullAndAbsenceLeaveValuesAlone) {
    Input in;
    in.Title = "kept";
    in.IssueID = 5;
    in.Options = {"x"};
    in.Nonce = {1};
    // Set two levels down, to show that a null for the enclosing record "b" leaves its members as
    // they were.
    in.Sub.B.C = "deep";
    ASSERT_TRUE(Decode(R"({"title":null,"issue_id":null,"options":null,"nonce":null,)"
                       R"("sub":{"b":null},"desc":null,"start":null})",
                       in)
                    .ok());
    EXPECT_EQ(in.Title, "kept");
    EXPECT_EQ(in.IssueID, 5);
    EXPECT_EQ(in.Options, std::vector<std::string>{"x"});
    EXPECT_EQ(in.Nonce, Bytes{1});
    EXPECT_EQ(in.Sub.B.C, "deep");
    // A null returns before the optional is given a value, unlike the empty string in the test
    // above.
    EXPECT_FALSE(in.Desc.has_value());
    ASSERT_TRUE(Decode("{}", in).ok());
    EXPECT_FALSE(in.Desc.has_value());
    // Null is accepted at the top level too, even though the destination is a record.
    ASSERT_TRUE(Decode("null", in).ok());
    EXPECT_EQ(in.Title, "kept");
}

TEST(Decode, ReportsWhereTheFirstValueEnds) {
    struct Case {
        std::string_view in;
        // Counts leading white space but not trailing: two spaces and a 13-byte object make 15.
        size_t consumed;
        bool rest_blank;
    };
    const Case cases[] = {
        {R"({"title":"a"})", 13, true},
        {"  {\"title\":\"a\"} \n ", 15, true},
        {R"({"title":"a"}{"title":"b"})", 13, false},
        {R"({"title":"a"} x)", 13, false},
        {"null 1", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Input in;
        auto r = Decode(c.in, in);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(*r, c.consumed);
        // Decode does not judge what follows the value; the caller does so with the returned
        // offset, as here.
        EXPECT_EQ(OnlyWhitespace(c.in.substr(*r)), c.rest_blank);
    }
}

TEST(Decode, IgnoringUnknownKeysSkipsWholeValues) {
    Input in;
    // The inner "title" must not reach the outer field, which shows that an unknown value is
    // skipped as a whole. The unfinished "[" after the object is no error, because scanning ends
    // with the first value.
    auto r = Decode(R"({"x":{"title":"no","y":[1,{"z":null}]},"title":"yes","w":"\u00e9"} [)", in,
                    DecodeOptions{.ignore_unknown_fields = true});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(in.Title, "yes");
}

TEST(Decode, OtherKinds) {
    std::map<std::string, std::vector<int>> m{{"keep", {1}}};
    ASSERT_TRUE(Decode(R"({"a":[1,2],"b":[]})", m).ok());
    // Maps are added to, not replaced: "keep" survives although the input does not mention it.
    EXPECT_EQ(m,
              (std::map<std::string, std::vector<int>>{{"a", {1, 2}}, {"b", {}}, {"keep", {1}}}));

    std::vector<Inner> list;
    ASSERT_TRUE(Decode(R"([{"c":"1"},{"c":"2"}])", list).ok());
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1].C, "2");

    // This number is beyond int64_t, so it passes only through the unsigned path.
    uint64_t big = 0;
    ASSERT_TRUE(Decode("18446744073709551615", big).ok());
    EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());

    // Starts at 1 so that the zero below must have been written by Decode.
    double tiny = 1;
    ASSERT_TRUE(Decode("1e-400", tiny).ok());  // underflow reads as zero
    EXPECT_EQ(tiny, 0);

    std::string text;
    ASSERT_TRUE(Decode(R"("\ud83d\ude00 \u003c \"\/")", text).ok());
    // The surrogate pair joins into one character of four UTF-8 bytes.
    EXPECT_EQ(text, "\xf0\x9f\x98\x80 < \"/");
    // The literal is split because a hex escape takes as many digits as follow: without the break,
    // "b" would become part of \xff.
    ASSERT_TRUE(Decode("\"a\xff"
                       "b\"",
                       text)
                    .ok());
    // The byte 0xff is not valid UTF-8 and is read as the replacement character U+FFFD, three
    // bytes long, instead of failing.
    EXPECT_EQ(text,
              "a\xef\xbf\xbd"
              "b");

    std::vector<Raw> raws;
    ASSERT_TRUE(Decode(R"([ {"a" : [1, 2]} , "s" ,null])", raws).ok());
    // Spaces inside a raw value are kept and those around it dropped. The null is stored as text,
    // where other destinations would ignore it.
    EXPECT_EQ(raws, (std::vector<Raw>{{R"({"a" : [1, 2]})"}, {R"("s")"}, {"null"}}));

    boost::json::value dom;
    ASSERT_TRUE(Decode(R"({"a":[1,-2,1.5,"x",true,null],"b":18446744073709551615})", dom).ok());
    // Integers must come back without a fraction or exponent, and the largest uint64_t without
    // loss, so the DOM has to hold them as integers rather than doubles.
    EXPECT_EQ(*Encode(dom), R"({"a":[1,-2,1.5,"x",true,null],"b":18446744073709551615})");
}

TEST(Decode, RoundTripsWhatTheWriterWrites) {
    Input in;
    // Holds characters that a writer may escape, among them U+2028 as its three UTF-8 bytes;
    // whichever form Encode picks, reading must restore the text.
    in.Title = "<t> & \xe2\x80\xa8";
    in.Desc = "d";
    in.IssueID = 42;
    in.Options = {"", "b"};
    in.Sub = {3, {"x"}};
    in.Nonce = {0, 0xff, 0x10};
    // Nine fractional digits with leading zeros and a negative offset check that neither the
    // nanoseconds nor the zone are lost.
    in.Start = *Time::ParseRFC3339("2026-01-02T03:04:05.000000006-01:00");
    in.Ratio = 0.1;
    for (Indent indent : {Indent::kCompact, Indent::kTabs}) {
        auto text = Encode(in, indent);
        ASSERT_TRUE(text.ok());
        Input out;
        ASSERT_TRUE(Decode(*text, out).ok()) << *text;
        // Input has no equality operator, so the two records are compared through their compact
        // text. Hash would not show up in it, as it is not written.
        EXPECT_EQ(*Encode(out), *Encode(in));
    }
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

// nested(2) is "[[]]"; with closed false it is "[[", an input that ends at its deepest point.
std::string nested(size_t depth, bool closed = true) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
}

// Runs fn on a thread whose stack is `bytes` large, as a coroutine's is.
void onStackOf(size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A fatal assertion leaves only the function it stands in, here onStackOf, and needs a void
    // return type.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer that pthread_create takes;
    // the function to run arrives through the void pointer.
    auto body = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
    // Joining before return is essential: the thread uses fn by address, and the caller's
    // temporary is gone once this call ends.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The parser and the walks over its tokens recurse per level: nesting beyond
// the limit is a syntax error, and what the limit lets through fits in half a
// request's stack, with the sanitizers' larger frames.
TEST(Decode, NestingIsBoundedWellWithinTheStack) {
    // One level too many, far too many, and far too many without closing brackets. The last must
    // report the depth and not an unexpected end, so the limit has to act while the brackets are
    // still opening.
    for (auto [depth, closed] :
         {std::pair<size_t, bool>{kMaxDepth + 1, true}, {100'000, true}, {100'000, false}}) {
        boost::json::value dom;
        // The nested text is a temporary that dies with this statement, so the checks below rely
        // only on the returned error.
        auto used = Decode(nested(depth, closed), dom);
        ASSERT_FALSE(used) << depth;
        EXPECT_TRUE(used.error().Is(ErrSyntax));
        EXPECT_EQ(used.error().Message(), "exceeded max depth");
        EXPECT_FALSE(Document::Parse(nested(depth, closed))) << depth;
    }
    // 128 << 10 is 131072 bytes. The destructors of dom, doc and reader run inside the lambda, so
    // they have to fit in this stack as well.
    onStackOf(128 << 10, [] {
        const std::string deepest = nested(kMaxDepth);
        boost::json::value dom;
        EXPECT_TRUE(Decode(deepest, dom));
        auto text = Encode(dom);
        // On failure this leaves only the lambda, so the thread still ends normally and is joined.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, deepest);
        auto doc = Document::Parse(deepest);
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->Root().Compact(), deepest);
        DocumentReader reader;
        // The text is 2 * kMaxDepth bytes long, so this cut falls among the opening brackets and
        // the reader must carry its open levels from one Append to the next.
        reader.Append(deepest.substr(0, kMaxDepth / 2));
        reader.Append(deepest.substr(kMaxDepth / 2));
        EXPECT_TRUE(reader.Finish());
    });
}

}  // namespace
}  // namespace platform::json
