/*
 * Checks template sets from the outside: text goes in through Parse, data through Values, and the
 * rendered string or the exact error message is compared. Most tests are tables of template and
 * expected output, run in text mode so that escaping doesn't blur the result; the set tests use
 * HTML mode to check escaping and overriding across files. Two small record types stand in for
 * application data and are read through their registered fields and methods. Some tests share one
 * set between threads, which also exercises the escaping done on first execution.
 */
#include "platform/htmltemplate/template.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace demo {

// Title comes first here but second in Issue, a difference that the test with mixed record types
// relies on.
struct Option {
    std::string Title;
    int64_t VoteCount = 0;
};

struct Issue {
    int64_t ID = 0;
    std::string Title;
    std::vector<Option> Options;
    // Null, or a pointer to an option held elsewhere. When it points into `Options`, that vector
    // must not grow or be reassigned, or the pointer dangles.
    const Option* Winner = nullptr;
    // Not registered as a field, so templates reach it through IsClosed, and printing a whole
    // Issue leaves it out.
    bool closed = false;
    [[nodiscard]] bool IsClosed() const { return closed; }
    [[nodiscard]] std::string Label() const { return "#" + std::to_string(ID) + " " + Title; }
};

// The pointer argument is unnamed and unread; its type alone picks the overload. The static local
// is built once, even with several threads calling, and the returned reference stays valid for
// later calls.
const platform::htmltemplate::RecordType& TemplateRecord(const Option*) {
    static const platform::htmltemplate::RecordType t =
        platform::htmltemplate::Fields<Option>("Option")
            .Field("Title", &Option::Title)
            .Field("VoteCount", &Option::VoteCount);
    return t;
}

// Registration order matters for output: printing an Issue writes ID, Title, Options and Winner in
// this order. The two methods are called by name in templates and don't appear in the printed
// record.
const platform::htmltemplate::RecordType& TemplateRecord(const Issue*) {
    static const platform::htmltemplate::RecordType t =
        platform::htmltemplate::Fields<Issue>("Issue")
            .Field("ID", &Issue::ID)
            .Field("Title", &Issue::Title)
            .Field("Options", &Issue::Options)
            .Field("Winner", &Issue::Winner)
            .Method("IsClosed", &Issue::IsClosed)
            .Method("Label", &Issue::Label);
    return t;
}

}  // namespace demo

namespace platform::htmltemplate {
namespace {

// Holds one value of each kind the tables need, including the ones that count as false: an empty
// string, zero, an empty list and nil. "Missing" is deliberately absent, as a table case reads it.
// The keys of "M" are written out of order to show that ranging and printing sort them.
Value sample() {
    return Value(Map{
        {"Name", Value("Ann")},
        {"Empty", Value("")},
        {"Zero", Value(0)},
        {"N", Value(3)},
        {"F", Value(1.5)},
        {"T", Value(true)},
        {"List", Value(List{Value("a"), Value("b"), Value("c")})},
        {"Nums", Value(List{Value(1), Value(2), Value(3), Value(4)})},
        {"None", Value(List{})},
        {"M", Value(Map{{"b", Value(2)}, {"a", Value(1)}, {"c", Value(3)}})},
        {"Nested", Value(Map{{"Inner", Value(Map{{"X", Value("deep")}})}})},
        {"Nil", Value()},
    });
}

FuncMap testFuncs() {
    FuncMap f;
    // Builds a map from alternating keys and values, so that a template can pass several values to
    // another. Keys are turned into text, which is why the number 3 is later found under "3". With
    // a repeated key the later value wins, and an odd count is an error.
    f["dict"] = [](std::span<const Value> a) -> Result<Value> {
        if (a.size() % 2 != 0) return Error("dict requires an even number of arguments");
        Map m;
        for (size_t i = 0; i < a.size(); i += 2) m[a[i].Text()] = a[i + 1];
        return Value(std::move(m));
    };
    f["upper"] = [](std::span<const Value> a) -> Result<Value> {
        // Reads the first argument without checking the count, so templates must pass one.
        std::string s(a[0].AsText());
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 127 would be where char is signed.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return Value(std::move(s));
    };
    // Fails whenever it is called, so a case that places it behind `and` or `or` proves that the
    // argument was skipped.
    f["fail"] = [](std::span<const Value>) -> Result<Value> { return Error("it failed"); };
    // Returns a function as its value, which gives the `call` built-in something to call: `call
    // (adder) 2 3` first runs adder, then passes 2 and 3 to the result.
    f["adder"] = [](std::span<const Value>) -> Result<Value> {
        return Value(Func([](std::span<const Value> a) -> Result<Value> {
            return Value(a[0].AsInt() + a[1].AsInt());
        }));
    };
    return f;
}

// Parses into a fresh set, so no definition leaks from one case to the next. The file name "t" is
// also the name of the top-level template, which is why the same name is executed. Parse and
// execution errors both come back in the result.
Result<std::string> render(std::string_view text, const Value& data, Mode mode = Mode::kText) {
    Set set("t", testFuncs(), mode);
    if (auto s = set.Parse("t", text); !s) return s.error();
    return set.ExecuteToString("t", data);
}

struct Case {
    const char* text;
    const char* want;
};

// A failed render ends this helper through ASSERT_TRUE and skips the rest of the table, but the
// calling test goes on. A wrong output is merely recorded, and the trace names the template that
// caused it.
void runTable(const std::vector<Case>& cases, const Value& data) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = render(c.text, data);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(*r, c.want);
    }
}

// A piped value becomes the last argument, so "x" piped into `printf "%s-%s" "y"` gives "y-x".
// Trim markers eat whitespace including newlines on their side of the action. A character constant
// prints as its number, 97 for 'a', and a missing key or nil prints nothing when it stands alone,
// whereas nil inside a printed map shows as <nil>.
TEST(Syntax, TextActionsTrimAndComments) {
    runTable(
        {
            {"plain text", "plain text"},
            {"{{.Name}}", "Ann"},
            {"a {{- .Name -}} b", "aAnnb"},
            {"a  \n {{- .Name}}", "aAnn"},
            {"{{.Name -}}  \n x", "Annx"},
            {"a{{/* a comment */}}b", "ab"},
            {"a {{- /* trimmed */ -}} b", "ab"},
            {"{{/* multi\nline */}}x", "x"},
            {"{{.Nested.Inner.X}}", "deep"},
            {"{{\"quoted \\\"x\\\" \\u00e9\\n\"}}", "quoted \"x\" é\n"},
            {"{{`raw \\n`}}", "raw \\n"},
            {"{{42}} {{-7}} {{0x1F}} {{0o17}} {{1_000}} {{'a'}}", "42 -7 31 15 1000 97"},
            {"{{1.5}} {{1e3}} {{0.000001}} {{1e21}}", "1.5 1000 1e-06 1e+21"},
            {"{{true}} {{false}}", "true false"},
            {"{{.Missing}}|{{.Nil}}", "|"},
            {"{{.}}",
             "map[Empty: F:1.5 List:[a b c] M:map[a:1 b:2 c:3] N:3 Name:Ann "
             "Nested:map[Inner:map[X:deep]] Nil:<nil> None:[] Nums:[1 2 3 4] T:true Zero:0]"},
            {"{{.Name | printf \"%s!\"}}", "Ann!"},
            {"{{\"x\" | printf \"%s-%s\" \"y\"}}", "y-x"},
            {"{{(index .Nested \"Inner\").X}}", "deep"},
            {"{{len (print .Name .Name)}}", "6"},
            {"{{$x := .Name}}{{$x}}{{$x = \"Bob\"}}{{$x}}", "AnnBob"},
            {"{{with .Nested}}{{$.Name}}{{end}}", "Ann"},
            {"{{with $n := .N}}{{$n}}{{end}}", "3"},
            {"{{.Name | upper}}", "ANN"},
        },
        sample());
}

// Assigning with `=` inside a range changes the outer variable, so `$x` ends as "c", the last
// element. In the last case the called template prints its own `$x`, 2, then `$`, which is its
// argument 5; the caller then prints its untouched 1, giving "251". Breaking at 3 leaves "12",
// while continuing at 2 leaves "134".
TEST(Syntax, ControlFlow) {
    runTable(
        {
            {"{{if .T}}yes{{end}}", "yes"},
            {"{{if .Empty}}yes{{else}}no{{end}}", "no"},
            {"{{if .Zero}}a{{else if .N}}b{{else}}c{{end}}", "b"},
            {"{{if .Nil}}a{{else if .Zero}}b{{else}}c{{end}}", "c"},
            {"{{if .None}}a{{else}}empty list{{end}}", "empty list"},
            {"{{if .M}}map{{end}}", "map"},
            {"{{with .Name}}<{{.}}>{{end}}", "<Ann>"},
            {"{{with .Empty}}x{{else}}none{{end}}", "none"},
            {"{{with .Zero}}x{{else with .N}}n={{.}}{{end}}", "n=3"},
            {"{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
            {"{{range $i, $v := .List}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
            {"{{range $v := .List}}{{$v}}{{end}}", "abc"},
            {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
            {"{{range .None}}x{{else}}nothing{{end}}", "nothing"},
            {"{{range .Nil}}x{{else}}nil{{end}}", "nil"},
            {"{{range .Nums}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
            {"{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "134"},
            {"{{range 3}}{{.}}{{end}}", "012"},
            {"{{range .List}}{{$.Name}}{{end}}", "AnnAnnAnn"},
            {"{{$x := 1}}{{range .List}}{{$x = .}}{{end}}{{$x}}", "c"},
            {"{{if true}}{{$y := 2}}{{$y}}{{end}}", "2"},
            // a called template has variables of its own; the caller's stay as they were
            {"{{define \"c\"}}{{$x := 2}}{{$x}}{{$}}{{end}}{{$x := 1}}{{template \"c\" 5}}{{$x}}",
             "251"},
        },
        sample());
}

// `and` returns its first false operand and `or` its first true one, or else the last operand:
// `and 1 0 2` is 0, `or 0 "" 5` is 5. `eq` with more than two operands compares the first with
// each of the others. `len` counts bytes, so "héllo" is 6. `print` puts a space just between
// neighbours that are both non-strings, hence "a1 2b". Bad printf arguments show up in the output
// instead of failing the execution.
TEST(Functions, BuiltinsFollowGoSemantics) {
    runTable(
        {
            {"{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" 5}}|{{or 0 \"\"}}", "0|2|5|"},
            // short-circuit: the failing function is never called
            {"{{and false (fail)}}|{{or true (fail)}}", "false|true"},
            {"{{not 0}} {{not .Name}}", "true false"},
            {"{{len .List}} {{len .M}} {{len \"héllo\"}}", "3 3 6"},
            {"{{index .List 1}} {{index .M \"b\"}} {{index .Nested \"Inner\" \"X\"}}", "b 2 deep"},
            {"{{index .M \"zz\"}}", ""},
            {"{{slice .List 1}} {{slice .List 1 2}} {{slice \"abcdef\" 2 4}}", "[b c] [b] cd"},
            {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"b\"}} {{eq .Nil nil}}",
             "true true false true"},
            {"{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}",
             "true true true true false"},
            {"{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
            {"{{println 1 \"x\"}}", "1 x\n"},
            {"{{printf \"%d|%5d|%-4s|%q|%v|%t|%.2f|%x|%%\" 7 42 \"ab\" \"q\" .List true 3.14159 "
             "255}}",
             "7|   42|ab  |\"q\"|[a b c]|true|3.14|ff|%"},
            {"{{printf \"%d\" \"x\"}} {{printf \"%s\"}} {{printf \"a\" 1}}",
             "%!d(string=x) %!s(MISSING) a%!(EXTRA int=1)"},
            {"{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
            {"{{js \"it's \\\"x\\\" </script>\"}}",
             "it\\u0027s \\u0022x\\u0022 \\u003c\\/script\\u003e"},
            {"{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
            {"{{call (adder) 2 3}}", "5"},
            {"{{$d := dict \"a\" 1 \"b\" .Name 3 true}}{{$d.a}} {{$d.b}} {{index $d \"3\"}}",
             "1 Ann true"},
        },
        sample());
}

TEST(Functions, AnExecutionsOwnFunctionsComeFirst) {
    namespace ht = platform::htmltemplate;
    // The text is captured by value, since the returned function outlives the parameter it was
    // made from.
    auto named = [](std::string text) {
        return [text](std::span<const ht::Value>) {
            return platform::Result<ht::Value>(ht::Value(text));
        };
    };
    ht::Set set("t", {{"who", named("set")}});
    // The function is used once as text and once inside an attribute, so both escaping contexts
    // see the bound result.
    ASSERT_TRUE(set.Parse("t", "{{who}} <b title=\"{{who}}\">"));
    const ht::FuncMap bound{{"who", named("a&b")}};
    auto run = [&set](const ht::FuncMap* funcs) {
        ht::StringSink sink;
        EXPECT_TRUE(set.Execute(sink, "t", ht::Value(), funcs));
        return sink.out;
    };
    // The bound run comes first on purpose: the following run with null must fall back to the
    // set's own function, which shows that a binding doesn't stick to the cached escaped template.
    EXPECT_EQ(run(&bound), "a&amp;b <b title=\"a&amp;b\">");
    EXPECT_EQ(run(nullptr), "set <b title=\"set\">");
}

TEST(Values, RecordsExposeFieldsAndMethodsWithoutCopies) {
    demo::Option yes{"Yes", 12}, no{"No", 3};
    demo::Issue issue{7, "Parks & paths", {yes, no}, nullptr, true};
    // Points into the issue's own vector, not at `yes`, which was copied into it.
    issue.Winner = &issue.Options[0];
    // The null pointer must behave as nil in a template: `{{if .}}` is false for it, so the range
    // over both issues prints "7,nil,".
    std::vector<const demo::Issue*> issues{&issue, nullptr};
    // The issue is wrapped by reference, so it has to outlive `data`.
    Value data(Map{{"Issue", ToValue(issue)}, {"Issues", ToValue(issues)}});
    runTable(
        {
            {"{{.Issue.Title}} ({{.Issue.ID}})", "Parks & paths (7)"},
            {"{{range .Issue.Options}}{{.Title}}={{.VoteCount}};{{end}}", "Yes=12;No=3;"},
            {"{{if .Issue.IsClosed}}closed{{end}} {{.Issue.Label}}", "closed #7 Parks & paths"},
            {"{{.Issue.Winner.Title}}", "Yes"},
            {"{{range .Issues}}{{if .}}{{.ID}}{{else}}nil{{end}},{{end}}", "7,nil,"},
            {"{{len .Issue.Options}} {{(index .Issue.Options 1).Title}}", "2 No"},
            {"{{.Issue}}", "{7 Parks & paths [{Yes 12} {No 3}] {Yes 12}}"},
        },
        data);
    // the record is read in place: a change shows in the next render
    issue.Options[1].VoteCount = 4;
    // Renders the same `data` again without wrapping the issue anew, so the 4 can only come from
    // the live record.
    EXPECT_EQ(*render("{{(index .Issue.Options 1).VoteCount}}", data), "4");
}

// A place in a template remembers the member it found last; records of
// other types that pass the same place, from several threads at once, must
// still read their own fields (Title is the first field of one type and the
// second of the other), and a type without the field must still fail.
TEST(Values, OnePlaceReadsRecordsOfEveryType) {
    demo::Option option{"Yes", 12};
    demo::Issue issue{7, "Parks & paths", {}, nullptr, false};
    Set set("t", {}, Mode::kText);
    ASSERT_TRUE(set.Parse("t", "{{range .}}{{.Title}};{{end}}"));
    // Alternating the types makes the single `.Title` place switch between record layouts at each
    // element, also within one thread.
    const Value mixed(List{ToValue(option), ToValue(issue), ToValue(option), ToValue(issue)});
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> got(4);
    for (size_t i = 0; i < got.size(); ++i) {
        // `i` must be captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) {
                auto r = set.ExecuteToString("t", mixed);
                got[i] = r.ok() ? *r : r.error().Message();
                // Stopping at the first wrong result keeps it in `got`, where a later good round
                // would otherwise overwrite it before the check below.
                if (got[i] != "Yes;Parks & paths;Yes;Parks & paths;") return;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "Yes;Parks & paths;Yes;Parks & paths;");

    // A record and a map both have a Title, so execution passes the first two elements and fails
    // at the third, a plain integer.
    auto r = set.ExecuteToString("t", Value(List{ToValue(issue), Value(Map{{"Title", Value(1)}}),
                                                 ToValue(option.VoteCount)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "template: t:1: executing \"t\" at <.Title>: can't evaluate field Title in type int");
}

TEST(Values, TimeFormatsWithGoLayouts) {
    auto t = Time::ParseRFC3339("2026-03-09T07:05:04.25+01:00");
    ASSERT_TRUE(t.ok());
    Value data(Map{{"At", Value(*t)}});
    runTable(
        {
            {"{{.At.Format \"02.01.2006 15:04\"}}", "09.03.2026 07:05"},
            {"{{.At.Format \"Jan 2, 2006 at 3:04pm (Mon)\"}}", "Mar 9, 2026 at 7:05am (Mon)"},
            {"{{.At.Format \"2006-01-02T15:04:05.000Z07:00\"}}", "2026-03-09T07:05:04.250+01:00"},
            {"{{.At.UTC.Format \"15:04:05.999 Z07:00\"}}", "06:05:04.25 Z"},
            {"{{.At.Year}} {{.At.Month}} {{.At.Day}} {{.At.IsZero}}", "2026 3 9 false"},
            {"{{.At.Format \"Monday January _2 06 03PM -0700 -07:00 MST\"}}",
             "Monday March  9 26 07AM +0100 +01:00 "},
        },
        data);
}

TEST(Errors, ParseErrorsNameFileAndLine) {
    struct ErrCase {
        const char* text;
        const char* want;  // the message after "template: page.tmpl:"
    } cases[] = {
        {"{{.Name", "1: unclosed action"},
        {"a\nb\n{{if .X}}open", "3: unexpected EOF"},
        {"{{end}}", "1: unexpected {{end}}"},
        {"{{else}}", "1: unexpected {{else}}"},
        {"x\n{{nofunc 1}}", "2: function \"nofunc\" not defined"},
        {"{{$y}}", "1: undefined variable \"$y\""},
        {"{{$y = 1}}", "1: undefined variable \"$y\""},
        {"{{\"abc}}", "1: unterminated quoted string"},
        {"{{/* no end }}", "1: unclosed comment"},
        {"{{break}}", "1: {{break}} outside {{range}}"},
        {"{{range .}}{{end}}{{continue}}", "1: {{continue}} outside {{range}}"},
        {"{{define \"x\"}}a", "1: unexpected EOF"},
        {"{{if}}{{end}}", "1: missing value for if"},
        {"{{template .X}}", "1: unexpected \".X\" in template clause"},
        {"{{(1}}", "1: unclosed left paren"},
        {"{{1)}}", "1: unexpected right paren"},
        {"{{.A | }}", "1: missing command after |"},
        {"{{1 | 2}}", "1: non executable command in pipeline stage 2"},
        {"\n\n{{3x}}", "3: bad number syntax: \"3x\""},
        {"{{if 1}}{{define \"a\"}}{{end}}{{end}}",
         "1: unexpected define: {{define}} may appear only at the top level"},
        {"{{.A |\n\n}}", "3: missing command after |"},
        {"{{\"a\".B}}", "1: unexpected . after term \"\"a\"\""},
        {"{{range $a, $b, $c := .}}{{end}}", "1: too many declarations in range"},
        {"{{@}}", "1: unrecognized character in action: '@'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Uses a new set per case, with the test functions known, so "nofunc" is refused because
        // it is missing and not because the table is empty.
        Set set("t", testFuncs(), Mode::kText);
        auto s = set.Parse("page.tmpl", c.text);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().Is(ErrParse));
        EXPECT_EQ(s.error().Message(), std::string("template: page.tmpl:") + c.want);
    }
}

// Each case lists what must already be in the sink when execution fails. `before {{dict 1 2 3}}
// after` leaves "before ", because output written ahead of the failing action isn't taken back. In
// the recursive case the message names "r", the template running at that moment, and not "t",
// where execution started.
TEST(Errors, ExecutionStopsAndKeepsWhatWasWritten) {
    demo::Issue issue{1, "T", {}, nullptr, false};
    Value data(Map{{"Issue", ToValue(issue)}, {"Name", Value("Ann")}, {"Nil", Value()}});
    struct ErrCase {
        const char* text;
        const char* written;
        const char* want;
    } cases[] = {
        {"before {{dict 1 2 3}} after", "before ",
         "template: t:1: executing \"t\" at <dict>: error calling dict: dict requires an even "
         "number of arguments"},
        {"a\n{{.Issue.Nope}}", "a\n",
         "template: t:2: executing \"t\" at <.Issue.Nope>: can't evaluate field Nope in type "
         "Issue"},
        {"{{.Nil.X}}", "", "template: t:1: executing \"t\" at <.Nil.X>: nil pointer evaluating X"},
        {"{{.Name.X}}", "",
         "template: t:1: executing \"t\" at <.Name.X>: can't evaluate field X in type string"},
        {"x{{template \"nope\"}}", "x",
         "template: t:1: executing \"t\" at <template>: no such template \"nope\""},
        {"{{index .Issue 1}}", "",
         "template: t:1: executing \"t\" at <index>: error calling index: can't index item of type "
         "Issue"},
        {"{{lt 1 \"a\"}}", "",
         "template: t:1: executing \"t\" at <lt>: error calling lt: incompatible types for "
         "comparison"},
        {"{{range .Name}}{{end}}", "",
         "template: t:1: executing \"t\" at <range>: range can't iterate over Ann"},
        {"{{.Name 1}}", "",
         "template: t:1: executing \"t\" at <.Name>: Name is not a method but has arguments"},
        {"{{nil}}", "", "template: t:1: executing \"t\" at <nil>: nil is not a command"},
        {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", "",
         "template: t:1: executing \"r\" at <template>: exceeded maximum template depth (100)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Set set("t", testFuncs(), Mode::kText);
        // Parsing has to succeed for all of these, including the call of the undefined "nope": a
        // template may be defined by a file parsed later, so its absence is an error at execution.
        ASSERT_TRUE(set.Parse("t", c.text).ok());
        StringSink sink;
        auto s = set.Execute(sink, "t", data);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().Is(ErrExecute));
        EXPECT_EQ(s.error().Message(), c.want);
        EXPECT_EQ(sink.out, c.written);
    }
}

// The two loops ask for 10^12 times 10^12 rounds, so without a bound on steps this test would not
// finish. The limit of 10,000,000 in the set's Execute ends it with an error.
TEST(Errors, HostileTemplatesEndWithinTheStepLimit) {
    Set set("t", {}, Mode::kText);
    ASSERT_TRUE(
        set.Parse("t", "{{range 1000000000000}}{{range 1000000000000}}x{{end}}{{end}}").ok());
    // Doesn't override Gathered, so execution hands it pieces through Write and the output isn't
    // stored while the steps run out.
    class Discard : public Sink {
      public:
        Status Write(std::string_view) override { return {}; }
    } discard;
    auto s = set.Execute(discard, "t", Value());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("step limit"), std::string::npos);
}

TEST(Errors, DeepNestingIsRefusedNotOverflowed) {
    Set parens("t", {}, Mode::kText);
    // 5000 open parentheses must give an ordinary parse error. A parser that followed them by
    // recursion without a limit could exhaust the stack instead.
    auto s = parens.Parse("t", "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "template: t:1: nesting too deep");
    // 150 nested ifs in a template that calls itself: bounded at run time
    std::string body;
    for (int i = 0; i < 150; ++i) body += "{{if 1}}";
    // The call sits inside all 150 ifs, so each round of recursion adds 150 more levels. The limit
    // of 100 nested templates alone would allow about 100 × 150 = 15,000 levels, which is why
    // nesting is bounded as well.
    body += "{{template \"r\" .}}";
    for (int i = 0; i < 150; ++i) body += "{{end}}";
    // HTML mode is included because there the self-calling template must get through escaping
    // before it runs.
    for (Mode mode : {Mode::kText, Mode::kHTML}) {
        Set set("t", {}, mode);
        ASSERT_TRUE(set.Parse("t", "{{define \"r\"}}" + body + "{{end}}").ok());
        auto r = set.ExecuteToString("r", Value());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos)
            << r.error().Message();
    }
}

// Follows the usual order of layout, partials, page. The page is read last, so its "title"
// replaces "Site" and its "main" replaces the block's default. Inside the range the dot is the
// current item, so the count is fetched through `$` and both travel to "row" in one dict: item
// "a&b" with count 2 becomes `<li>a&amp;b=2</li>`. The `&amp;` written in the page's title stays
// as it is, while the markup in User is escaped.
TEST(Sets, PageLayoutAndPartialsAcrossFiles) {
    const char* layout =
        "{{define \"base\"}}<html><head><title>{{template \"title\" .}}</title></head>"
        "<body>{{template \"nav\" .}}{{block \"main\" .}}default{{end}}</body></html>{{end}}"
        "{{define \"title\"}}Site{{end}}";
    const char* partials =
        "{{define \"nav\"}}<nav>{{with .User}}{{.}}{{else}}guest{{end}}</nav>{{end}}"
        "{{define \"row\"}}<li>{{.k}}={{.v}}</li>{{end}}";
    const char* page =
        "{{define \"title\"}}Issues &amp; {{.Count}}{{end}}"
        "{{define \"main\"}}<ul>{{range .Items}}{{template \"row\" dict \"k\" . \"v\" "
        "$.Count}}{{end}}</ul>{{end}}";
    Set set("base", testFuncs(), Mode::kHTML);
    ASSERT_TRUE(set.Parse("base.layout.tmpl", layout).ok());
    ASSERT_TRUE(set.Parse("partials.tmpl", partials).ok());
    ASSERT_TRUE(set.Parse("issues.page.tmpl", page).ok());
    Value data(Map{{"User", Value("<b>Ann</b>")},
                   {"Count", Value(2)},
                   {"Items", Value(List{Value("a&b"), Value("c")})}});
    auto r = set.ExecuteToString("base", data);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(
        *r,
        "<html><head><title>Issues &amp; 2</title></head><body><nav>&lt;b&gt;Ann&lt;/b&gt;</nav>"
        "<ul><li>a&amp;b=2</li><li>c=2</li></ul></body></html>");
    // an empty redefinition keeps the real one; the block's default shows without a page
    Set bare("base", testFuncs(), Mode::kHTML);
    ASSERT_TRUE(bare.Parse("base.layout.tmpl", layout).ok());
    ASSERT_TRUE(bare.Parse("partials.tmpl", partials).ok());
    ASSERT_TRUE(bare.Parse("empty.page.tmpl", "{{define \"title\"}}  {{end}}").ok());
    // With an empty map, `.User` is missing and counts as false, so the nav shows "guest". The
    // title consisting of spaces is ignored in favour of "Site".
    auto d = bare.ExecuteToString("base", Value(Map{}));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(*d,
              "<html><head><title>Site</title></head><body><nav>guest</nav>default</body></html>");
    // Execute takes a non-const reference, which can't bind to a temporary StringSink.
    // Dereferencing the temporary pointer gives an lvalue that lives until the call is done.
    EXPECT_TRUE(
        set.Execute(*std::make_unique<StringSink>(), "nope", data).error().Is(ErrNoTemplate));
}

// The newlines between the definitions belong to the file's top level, so they don't turn up in
// any of the three blocks. A count of 2 is greater than 1 and adds the plural "en" to the subject.
TEST(Sets, MailWithThreeBlocks) {
    const char* mail =
        "{{define \"subject\"}}{{.Count}} neue Abstimmung{{if gt .Count 1}}en{{end}}{{end}}\n"
        "{{define \"plainBody\"}}Hallo {{.Name}},\n{{range .Docs}}- {{.}}\n{{end}}{{end}}\n"
        "{{define \"htmlBody\"}}<p>Hallo {{.Name}},</p><a "
        "href=\"zelkapp://x?token={{.Token}}\">go</a>{{end}}";
    Value data(Map{{"Count", Value(2)},
                   {"Name", Value("Anna & Ben")},
                   {"Token", Value("AB C")},
                   {"Docs", Value(List{Value("one"), Value("two")})}});
    Set html("email", {}, Mode::kHTML);
    ASSERT_TRUE(html.Parse("parl_new_votes.tmpl", mail).ok());
    EXPECT_EQ(*html.ExecuteToString("subject", data), "2 neue Abstimmungen");
    // HTML mode escapes this block too, although it is meant as plain text, because the mode
    // belongs to the whole set. The text-mode set below renders the same source with a bare "&".
    EXPECT_EQ(*html.ExecuteToString("plainBody", data), "Hallo Anna &amp; Ben,\n- one\n- two\n");
    // the scheme is the template's own; the token lands in the query and is escaped
    EXPECT_EQ(*html.ExecuteToString("htmlBody", data),
              "<p>Hallo Anna &amp; Ben,</p><a href=\"zelkapp://x?token=AB%20C\">go</a>");
    Set text("email", {}, Mode::kText);
    ASSERT_TRUE(text.Parse("parl_new_votes.tmpl", mail).ok());
    EXPECT_EQ(*text.ExecuteToString("plainBody", data), "Hallo Anna & Ben,\n- one\n- two\n");
    // Text mode does no URL escaping either: the space in the token stays, where HTML mode wrote
    // %20.
    EXPECT_EQ(*text.ExecuteToString("htmlBody", data),
              "<p>Hallo Anna & Ben,</p><a href=\"zelkapp://x?token=AB C\">go</a>");
}

TEST(Sets, ParseFileNamesTheFileInErrors) {
    auto dir = testing::TempDir();
    std::string path = dir + "/broken.page.tmpl";
    {
        // The inner scope ends with fclose, which flushes the text to disk before ParseFile reads
        // it.
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("ok\n{{if}}", f);
        std::fclose(f);
    }
    Set set("base");
    auto s = set.ParseFile(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "template: broken.page.tmpl:2: missing value for if");
    // A file that can't be opened is reported with the same error kind as malformed text.
    EXPECT_TRUE(set.ParseFile(dir + "/absent.tmpl").error().Is(ErrParse));
    std::remove(path.c_str());
}

// The threads start on a set that hasn't been executed yet, so they compete to make the escaped
// copies. The same value must come out differently by place: "a b" unchanged in the title
// attribute and the link text, but "a%20b" in the query.
TEST(Sets, ExecutesFromManyThreadsAtOnce) {
    Set set("base", testFuncs(), Mode::kHTML);
    ASSERT_TRUE(set.Parse("a",
                          "{{define \"base\"}}<p title=\"{{.}}\">{{template \"x\" .}}</p>{{end}}"
                          "{{define \"x\"}}<a href=\"/u?q={{.}}\">{{.}}</a>{{end}}")
                    .ok());
    std::vector<std::thread> threads;
    std::vector<std::string> out(8);
    for (size_t i = 0; i < out.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                // Even rounds run "x" by itself and odd rounds run "base", which calls "x", so a
                // template is used both alone and from another one at the same time.
                auto r = set.ExecuteToString(k % 2 ? "base" : "x", Value("a b"));
                // Just the "base" results are kept, since the check after the joins expects the
                // full paragraph. Each thread writes its own element of a vector that isn't
                // resized, so no lock is needed.
                if (r.ok() && k % 2) out[i] = *r;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& o : out) {
        EXPECT_EQ(o, "<p title=\"a b\"><a href=\"/u?q=a%20b\">a b</a></p>");
    }
}

}  // namespace
}  // namespace platform::htmltemplate
