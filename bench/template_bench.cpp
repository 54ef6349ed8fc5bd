// The template engine on a synthetic page set (a layout, partials and a
// 50-row table of a dozen escaped fields per row), and on the real files in
// web/html (run from the repository root): the issue list page with 50 issues
// and the Parliament rows fragment. The pages split their template time into
// parsing, a fresh set's first execution (which also escapes) and executing
// a kept set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time.hpp"
#include "platform/htmltemplate/template.hpp"

namespace bench {

namespace ht = platform::htmltemplate;

// Prints the message and aborts, so a broken template stops the run instead of yielding a time for
// an incomplete page.
[[noreturn]] void fail(const platform::Status& st) {
    std::fprintf(stderr, "template_bench: %s\n", st.error().Message().c_str());
    std::abort();
}

// Measures the page without keeping it: each Write adds its length to n and reports success. A new
// sink per execution starts the count at zero.
class Discard final : public ht::Sink {
  public:
    platform::Status Write(std::string_view b) override {
        n += b.size();
        return {};
    }
    size_t n = 0;
};

using ParseFn = ht::Set (*)();

// The shared loop of the parse benchmarks. The set lives for one iteration, so building and
// destroying it are both timed.
void parseEach(benchmark::State& state, ParseFn parse) {
    for (auto _ : state) {
        auto set = parse();
        benchmark::DoNotOptimize(set);
    }
}

// Parses again in each iteration, because a set that was already executed would no longer pay for
// escaping. The caller converts the data once, outside the timing. The set has to define a "base"
// template.
void parseAndExecuteEach(benchmark::State& state, ParseFn parse, const ht::Value& data) {
    for (auto _ : state) {
        auto set = parse();
        Discard out;
        if (auto st = set.Execute(out, "base", data); !st.ok()) fail(st);
        benchmark::DoNotOptimize(out.n);
    }
}

// Times a set that is already escaped: one execution before the loop does that work and also
// yields the page size. Parsing stays outside the timing too.
void executeEach(benchmark::State& state, ParseFn parse, const ht::Value& data) {
    auto set = parse();
    Discard first;
    if (auto st = set.Execute(first, "base", data); !st.ok()) fail(st);
    for (auto _ : state) {
        Discard out;
        if (auto st = set.Execute(out, "base", data); !st.ok()) fail(st);
    }
    // Set and data don't change between iterations, so the size of the first page stands for each
    // later one. A page of 20,000 bytes over 1,000 iterations counts as 20,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(first.n) * state.iterations());
    state.counters["page_bytes"] = static_cast<double>(first.n);
}

// The synthetic page.
struct Row {
    // makePage fills these fields by position, so a reordered or inserted member has to be matched
    // there. Members of the same type would otherwise swap without a compile error.
    int64_t ID;
    std::string Title, Author, Email, Status, Tag, Note, Link;
    int64_t Votes, Yes, No;
    double Share;
};

// Ties the names used in kPage, such as .Share, to the members. Only the parameter's type matters,
// to choose the overload; the record is built on the first call and reused.
const ht::RecordType& TemplateRecord(const Row*) {
    static const ht::RecordType t = ht::Fields<Row>("Row")
                                        .Field("ID", &Row::ID)
                                        .Field("Title", &Row::Title)
                                        .Field("Author", &Row::Author)
                                        .Field("Email", &Row::Email)
                                        .Field("Status", &Row::Status)
                                        .Field("Tag", &Row::Tag)
                                        .Field("Note", &Row::Note)
                                        .Field("Link", &Row::Link)
                                        .Field("Votes", &Row::Votes)
                                        .Field("Yes", &Row::Yes)
                                        .Field("No", &Row::No)
                                        .Field("Share", &Row::Share);
    return t;
}

struct Page {
    std::string Title;
    std::vector<Row> Rows;
    bool CanWrite;
};

const ht::RecordType& TemplateRecord(const Page*) {
    static const ht::RecordType t = ht::Fields<Page>("Page")
                                        .Field("Title", &Page::Title)
                                        .Field("Rows", &Page::Rows)
                                        .Field("CanWrite", &Page::CanWrite);
    return t;
}

// Only the frame: "title", "main", "nav" and "footer" are defined in the two texts below. The dot
// is handed to each of them, so "title" and "main" can read the Page fields.
constexpr const char* kLayout = R"tmpl({{define "base"}}<!doctype html><html lang="en"><head>
<meta charset="utf-8"><title>{{template "title" .}}</title>
<link rel="stylesheet" href="/static/main.css"><script src="/static/htmx.min.js"></script></head>
<body><header>{{template "nav" .}}</header><main>{{template "main" .}}</main>
<footer>{{template "footer" .}}</footer></body></html>{{end}})tmpl";

constexpr const char* kPartials = R"tmpl({{define "nav"}}<nav><a href="/">Home</a>
<a href="/issues">Issues</a> <a href="/parlament">Parliament</a></nav>{{end}}
{{define "footer"}}<p class="muted">member platform</p>{{end}})tmpl";

constexpr const char* kPage = R"tmpl({{define "title"}}{{.Title}}{{end}}
{{define "main"}}<h1>{{.Title}}</h1><table class="issues"><thead><tr><th>#</th><th>Title</th>
<th>Author</th><th>Votes</th></tr></thead><tbody>
{{range .Rows}}<tr id="row-{{.ID}}" class="{{.Status}}" data-tag="{{.Tag}}">
<td><a href="/issues/{{.ID}}?from={{.Link}}">{{.ID}}</a></td>
<td title="{{.Note}}">{{.Title}}</td><td><a href="mailto:{{.Email}}">{{.Author}}</a></td>
<td>{{.Votes}} ({{.Yes}}/{{.No}}, {{.Share}})</td>
<td onclick="pick({{.ID}}, '{{.Tag}}')">{{.Status}}</td></tr>
{{end}}</tbody></table>{{if .CanWrite}}<a class="button" href="/issues/new">New issue</a>{{end}}{{end}})tmpl";

// The values carry characters that need escaping: angle brackets, quotes, an apostrophe and
// ampersands. The link "list?page=2&x=1" goes into a query value, where a bare ampersand would
// start another parameter.
Page makePage() {
    Page p{"Open issues & votes", {}, true};
    for (int i = 0; i < 50; ++i) {
        // Votes stays the sum of Yes and No: 120 = 80 + 40 in the first row, 169 = 80 + 89 in the
        // last. Share is a constant and doesn't follow them.
        p.Rows.push_back({i, "Parks <and> paths " + std::to_string(i), "Anna O'Brien",
                          "anna@example.org", "open", "env&city",
                          "A note with \"quotes\" and <tags>", "list?page=2&x=1", 120 + i, 80,
                          40 + i, 0.66});
    }
    return p;
}

ht::Set parseSet() {
    ht::Set s("base");
    // The first entry spells out std::pair because the list's element type is deduced from it; the
    // bare braces after it have no type of their own. These templates call no functions, so the
    // set gets no FuncMap.
    for (auto [name, text] : {std::pair{"base.layout.tmpl", kLayout},
                              {"partials.tmpl", kPartials},
                              {"issues.page.tmpl", kPage}}) {
        if (auto st = s.Parse(name, text); !st.ok()) fail(st);
    }
    return s;
}

void BM_TemplateParse(benchmark::State& state) { parseEach(state, parseSet); }

void BM_TemplateParseAndFirstExecute(benchmark::State& state) {
    const Page p = makePage();
    // The value is a temporary bound to the reference parameter and lives until the call returns,
    // which covers the whole timed loop. The page is declared before it and outlives it.
    parseAndExecuteEach(state, parseSet, ht::ToValue(p));
}

void BM_TemplateExecute(benchmark::State& state) {
    const Page p = makePage();
    executeEach(state, parseSet, ht::ToValue(p));
}

// The fields the pages read, as the server's records hold them.
struct User {
    int64_t ID = 7;
    std::string Name = "Erika Muster";
    bool Activated = true;
    bool IsAnonymous() const { return false; }
};

// IsAnonymous is registered as a method, the other three as plain members; templates see both
// kinds under the names given here.
const ht::RecordType& TemplateRecord(const User*) {
    static const ht::RecordType t = ht::Fields<User>("User")
                                        .Field("ID", &User::ID)
                                        .Field("Name", &User::Name)
                                        .Field("Activated", &User::Activated)
                                        .Method("IsAnonymous", &User::IsAnonymous);
    return t;
}

// Version has a default but CanVote has none, so Data spells out all eight values in this order.
struct Issue {
    int64_t ID;
    std::string Title, Description;
    platform::Time StartTime, EndTime, Created;
    int32_t Version = 1;
    bool CanVote;
};

const ht::RecordType& TemplateRecord(const Issue*) {
    static const ht::RecordType t = ht::Fields<Issue>("IssueDetail")
                                        .Field("ID", &Issue::ID)
                                        .Field("Title", &Issue::Title)
                                        .Field("Description", &Issue::Description)
                                        .Field("StartTime", &Issue::StartTime)
                                        .Field("EndTime", &Issue::EndTime)
                                        .Field("Created", &Issue::Created)
                                        .Field("Version", &Issue::Version)
                                        .Field("CanVote", &Issue::CanVote);
    return t;
}

struct FieldError {
    std::string Sentence, Message;
};

const ht::RecordType& TemplateRecord(const FieldError*) {
    static const ht::RecordType t = ht::Fields<FieldError>("FieldError")
                                        .Field("Sentence", &FieldError::Sentence)
                                        .Field("Message", &FieldError::Message);
    return t;
}

// The transparent comparator std::less<> lets a map be searched with a string view, without
// building a std::string for each lookup. Both maps stay empty in these benchmarks, as on a form
// nobody has filled in.
struct FormState {
    std::map<std::string, std::string, std::less<>> Values;
    std::map<std::string, FieldError, std::less<>> Errors;
};

const ht::RecordType& TemplateRecord(const FormState*) {
    static const ht::RecordType t = ht::Fields<FormState>("FormState")
                                        .Field("Values", &FormState::Values)
                                        .Field("Errors", &FormState::Errors);
    return t;
}

struct OptionRow {
    int64_t Number;
    std::string Label;
};

const ht::RecordType& TemplateRecord(const OptionRow*) {
    static const ht::RecordType t = ht::Fields<OptionRow>("OptionRow")
                                        .Field("Number", &OptionRow::Number)
                                        .Field("Label", &OptionRow::Label);
    return t;
}

// The page of a member who may write issues: the list and an empty form.
struct IssuesPage {
    // User and issues are borrowed and must outlive the page, whereas the form's errors, state and
    // options are held by value.
    const User* AuthenticatedUser;
    const std::vector<Issue>* Issues;
    bool CanWriteIssues;
    std::vector<std::string> FormErrors;
    FormState Form;
    std::vector<OptionRow> Options;
};

const ht::RecordType& TemplateRecord(const IssuesPage*) {
    static const ht::RecordType t = ht::Fields<IssuesPage>("IssuesData")
                                        .Field("AuthenticatedUser", &IssuesPage::AuthenticatedUser)
                                        .Field("Issues", &IssuesPage::Issues)
                                        .Field("CanWriteIssues", &IssuesPage::CanWriteIssues)
                                        .Field("FormErrors", &IssuesPage::FormErrors)
                                        .Field("Form", &IssuesPage::Form)
                                        .Field("Options", &IssuesPage::Options);
    return t;
}

// The page's functions with answers of the same shape: the server's "static"
// looks the file's version up once and keeps it, "ballotKey" is per member.
ht::Set parsePage() {
    // Each function answers with a constant or directly from its argument, so hardly any time in
    // the page figures belongs to the functions themselves.
    ht::FuncMap funcs{
        {"dict",
         [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
             return ht::Value(ht::Map{});
         }},
        {"hasPermission",
         [](std::span<const ht::Value>) -> platform::Result<ht::Value> { return ht::Value(true); }},
        {"static",
         [](std::span<const ht::Value> args) -> platform::Result<ht::Value> {
             // Reads its first argument without counting, so templates must pass one: "main.css"
             // gives "/static/main.css?v=0123456789ab".
             return ht::Value("/static/" + std::string(args[0].AsText()) + "?v=0123456789ab");
         }},
        {"ballotKey",
         [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
             return ht::Value(std::string("b7c1e0f4a9d2"));
         }},
        {"vienna",
         [](std::span<const ht::Value> args) -> platform::Result<ht::Value> {
             // Hands the time back unchanged; no time zone is converted here, so that cost isn't
             // in the figures.
             return ht::Value(args[0].AsTime());
         }},
        {"votingPhase", [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
             return ht::Value(std::string("running"));
         }}};
    ht::Set set("base", std::move(funcs));
    for (const char* file :
         {"web/html/base.layout.tmpl", "web/html/partials.tmpl", "web/html/issues.page.tmpl"}) {
        if (auto st = set.ParseFile(file); !st.ok()) fail(st);
    }
    return set;
}

struct Data {
    User user;
    std::vector<Issue> issues;
    // Points at the two members above, which must therefore be declared before it. A copy of Data
    // would still refer to the original's user and issues, so each benchmark builds its own and
    // doesn't move it. The three empty braces are the form errors, the form and the options.
    IssuesPage page{&user, &issues, true, {}, {}, {}};
    Data() {
        // Five options, numbered 1 to 5, with empty labels.
        for (int64_t i = 1; i <= 5; ++i) page.Options.push_back({i, ""});
        const auto t = *platform::Time::ParseRFC3339("2026-05-01T09:30:00Z");
        // Newest first: IDs 50 down to 1, with CanVote true on the 25 even ones. All three times
        // are the same instant, so no row differs by its dates.
        for (int i = 50; i > 0; --i) {
            issues.push_back({i, "Radwege in der Innenstadt " + std::to_string(i),
                              "Sollen die Radwege ausgebaut werden?", t, t, t, 1, i % 2 == 0});
        }
    }
};

void BM_IssuesPageParse(benchmark::State& state) { parseEach(state, parsePage); }

void BM_IssuesPageParseAndExecute(benchmark::State& state) {
    const Data d;
    parseAndExecuteEach(state, parsePage, ht::ToValue(d.page));
}

void BM_IssuesPageExecute(benchmark::State& state) {
    const Data d;
    executeEach(state, parsePage, ht::ToValue(d.page));
}

// The Parliament rows fragment from web/html: about 1 MB of HTML, 2,280
// documents in six groups with their topics and the parties for and against.
struct VoteView {
    // The date and number arrive as finished text, so the fragment's figures include no time or
    // number formatting for them. makeRows fills the members by position.
    std::string Date, Title, Number, Type;
    std::vector<std::string> Topics, VotesFor, VotesAgainst;
    std::string RouteID;
};

const ht::RecordType& TemplateRecord(const VoteView*) {
    static const ht::RecordType t = ht::Fields<VoteView>("ParliamentVoteView")
                                        .Field("Date", &VoteView::Date)
                                        .Field("Title", &VoteView::Title)
                                        .Field("Number", &VoteView::Number)
                                        .Field("Type", &VoteView::Type)
                                        .Field("Topics", &VoteView::Topics)
                                        .Field("VotesFor", &VoteView::VotesFor)
                                        .Field("VotesAgainst", &VoteView::VotesAgainst)
                                        .Field("RouteID", &VoteView::RouteID);
    return t;
}

struct TypeGroup {
    std::string Code, Label;
    std::vector<VoteView> Docs;
    // A flag of its own, not derived from the documents: whoever fills a group has to keep it in
    // step with their VotesFor and VotesAgainst.
    bool HasVotes = false;
};

const ht::RecordType& TemplateRecord(const TypeGroup*) {
    static const ht::RecordType t = ht::Fields<TypeGroup>("ParliamentTypeGroup")
                                        .Field("Code", &TypeGroup::Code)
                                        .Field("Label", &TypeGroup::Label)
                                        .Field("Docs", &TypeGroup::Docs)
                                        .Field("HasVotes", &TypeGroup::HasVotes);
    return t;
}

struct PartyStat {
    std::string Code;
    int64_t For = 0, Against = 0;
};

const ht::RecordType& TemplateRecord(const PartyStat*) {
    static const ht::RecordType t = ht::Fields<PartyStat>("PartyStat")
                                        .Field("Code", &PartyStat::Code)
                                        .Field("For", &PartyStat::For)
                                        .Field("Against", &PartyStat::Against);
    return t;
}

// Three levels deep: groups hold documents, and documents hold their topics and party lists. The
// total and the party figures are set beside the groups, not counted from them.
struct VotesRows {
    std::vector<TypeGroup> Groups;
    int64_t TotalVotes = 0;
    std::vector<PartyStat> Parties;
    std::string StaleNote;
};

const ht::RecordType& TemplateRecord(const VotesRows*) {
    static const ht::RecordType t = ht::Fields<VotesRows>("ParliamentVotesRows")
                                        .Field("Groups", &VotesRows::Groups)
                                        .Field("TotalVotes", &VotesRows::TotalVotes)
                                        .Field("Parties", &VotesRows::Parties)
                                        .Field("StaleNote", &VotesRows::StaleNote);
    return t;
}

// Here hasPermission says false, unlike in parsePage, so the fragment is rendered as for a member
// without the permission. All parties get the same colour.
ht::Set parseRows() {
    ht::FuncMap funcs{{"hasPermission",
                       [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
                           return ht::Value(false);
                       }},
                      {"partyColor", [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
                           return ht::Value(std::string("#6b7280"));
                       }}};
    ht::Set set("parliamentvotesrows", std::move(funcs));
    if (auto st = set.ParseFile("web/html/parliamentvotesrows.frag.tmpl"); !st.ok()) fail(st);
    return set;
}

// Builds 6 groups of 380 documents, 2,280 in all. The numbers run from "100 d.B." to "479 d.B."
// and start over in each group, as do the route IDs from 1000 to 1379. The titles mix an
// ampersand, which needs escaping, with multi-byte UTF-8 letters.
VotesRows makeRows() {
    const std::vector<std::string> parties{"SPÖ", "ÖVP", "FPÖ", "GRÜNE", "NEOS"};
    VotesRows rows;
    rows.TotalVotes = 2400;
    for (const auto& p : parties) rows.Parties.push_back({p, 480, 120});
    for (int g = 0; g < 6; ++g) {
        TypeGroup group{"T" + std::to_string(g),
                        "Regierungsvorlage: Bundes(verfassungs)gesetz",
                        {},
                        g % 2 == 0};
        for (int d = 0; d < 380; ++d) {
            VoteView v{"12.03.2026",
                       "Bundesgesetz, mit dem das Allgemeine Sozialversicherungsgesetz & das "
                       "Gewerbliche Sozialversicherungsgesetz geändert werden",
                       std::to_string(d + 100) + " d.B.",
                       group.Code,
                       {"Soziales", "Gesundheit"},
                       {},
                       {},
                       "XXVIII/I/" + std::to_string(1000 + d)};
            // The five parties are split three for and two against; in the other groups both lists
            // stay empty.
            if (group.HasVotes) {
                v.VotesFor = {parties[0], parties[1], parties[4]};
                v.VotesAgainst = {parties[2], parties[3]};
            }
            // Moved only after its last use. The group itself is moved after the inner loop, since
            // each document still copies its Code.
            group.Docs.push_back(std::move(v));
        }
        rows.Groups.push_back(std::move(group));
    }
    return rows;
}

void BM_ParliamentRowsExecute(benchmark::State& state) {
    const VotesRows rows = makeRows();
    const ht::Value data = ht::ToValue(rows);
    auto set = parseRows();
    ht::StringSink first;
    // Does the set's escaping before the timing starts and supplies the fragment's size for the
    // rate and the counter below.
    if (auto st = set.Execute(first, "parliamentvotesrows", data); !st.ok()) fail(st);
    for (auto _ : state) {
        // A new sink each time, so growing the string to its full size is part of what is
        // measured.
        ht::StringSink out;  // as the server builds the fragment: one string
        if (auto st = set.Execute(out, "parliamentvotesrows", data); !st.ok()) fail(st);
        benchmark::DoNotOptimize(out.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(first.out.size()) * state.iterations());
    state.counters["page_bytes"] = static_cast<double>(first.out.size());
}

// Read the three together: first execution minus parse and minus plain execution leaves roughly
// the cost of escaping. The issue page below has the same three.
BENCHMARK(BM_TemplateParse);
BENCHMARK(BM_TemplateParseAndFirstExecute);
BENCHMARK(BM_TemplateExecute);
BENCHMARK(BM_IssuesPageParse);
BENCHMARK(BM_IssuesPageParseAndExecute);
BENCHMARK(BM_IssuesPageExecute);
BENCHMARK(BM_ParliamentRowsExecute)->Unit(benchmark::kMillisecond);

}  // namespace bench

// Defines main, so this is a program of its own. It can't be linked with page_bench.cpp, which
// defines main and bench::fail as well.
BENCHMARK_MAIN();
