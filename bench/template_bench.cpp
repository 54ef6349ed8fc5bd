// Parse and execute a realistic page set: a layout, partials and a page with
// a 50-row table of a dozen escaped fields per row.
#include <benchmark/benchmark.h>

#include "platform/htmltemplate/template.hpp"

namespace bench {

namespace ht = platform::htmltemplate;

// An aggregate filled by position: the member order here must match the braced values in makePage,
// where swapping two strings would still compile.
struct Row {
    int64_t ID;
    std::string Title, Author, Email, Status, Tag, Note, Link;
    int64_t Votes, Yes, No;
    double Share;
};

// The table is built on the first call and kept. The pointer argument only selects this overload
// over the one for Page, and the strings are the names used in kPage.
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

// Owns its rows, so a Page can be returned by value from makePage without anything else having to
// stay alive.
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

// Defines "base", the template the benchmarks execute. It calls "title", "nav", "main" and
// "footer", which come from the two strings parsed after it, so those names are still unknown when
// this one is parsed.
constexpr const char* kLayout = R"tmpl({{define "base"}}<!doctype html><html lang="en"><head>
<meta charset="utf-8"><title>{{template "title" .}}</title>
<link rel="stylesheet" href="/static/main.css"><script src="/static/htmx.min.js"></script></head>
<body><header>{{template "nav" .}}</header><main>{{template "main" .}}</main>
<footer>{{template "footer" .}}</footer></body></html>{{end}})tmpl";

// Both templates are plain text without any field, so they add to the page size but need no lookup
// or escaping of values.
constexpr const char* kPartials = R"tmpl({{define "nav"}}<nav><a href="/">Home</a>
<a href="/issues">Issues</a> <a href="/parlament">Parliament</a></nav>{{end}}
{{define "footer"}}<p class="muted">member platform</p>{{end}})tmpl";

// The fields of a row stand in different contexts: text, quoted attributes, a URL path, a query
// value, a mail link and a script string inside onclick. Each context has its own escaping rules,
// so the same Tag is treated differently in data-tag and in pick(). A row prints 17 values, which
// makes 850 for the 50 rows.
constexpr const char* kPage = R"tmpl({{define "title"}}{{.Title}}{{end}}
{{define "main"}}<h1>{{.Title}}</h1><table class="issues"><thead><tr><th>#</th><th>Title</th>
<th>Author</th><th>Votes</th></tr></thead><tbody>
{{range .Rows}}<tr id="row-{{.ID}}" class="{{.Status}}" data-tag="{{.Tag}}">
<td><a href="/issues/{{.ID}}?from={{.Link}}">{{.ID}}</a></td>
<td title="{{.Note}}">{{.Title}}</td><td><a href="mailto:{{.Email}}">{{.Author}}</a></td>
<td>{{.Votes}} ({{.Yes}}/{{.No}}, {{.Share}})</td>
<td onclick="pick({{.ID}}, '{{.Tag}}')">{{.Status}}</td></tr>
{{end}}</tbody></table>{{if .CanWrite}}<a class="button" href="/issues/new">New issue</a>{{end}}{{end}})tmpl";

Page makePage() {
    // CanWrite is true, so the button at the end of the page is rendered too. The ampersand in the
    // title has to be escaped in both places that print it.
    Page p{"Open issues & votes", {}, true};
    for (int i = 0; i < 50; ++i) {
        // The strings carry ampersands, angle brackets, quotes and an apostrophe on purpose, so
        // the escapers have to replace characters and not just scan past them. The link holds its
        // own ? and &, which must be encoded to remain one query value. The numbers add up: row 5
        // has 125 votes, 80 yes and 45 no.
        p.Rows.push_back({i, "Parks <and> paths " + std::to_string(i), "Anna O'Brien",
                          "anna@example.org", "open", "env&city",
                          "A note with \"quotes\" and <tags>", "list?page=2&x=1", 120 + i, 80,
                          40 + i, 0.66});
    }
    return p;
}

ht::Set parseSet() {
    ht::Set s("base");
    // The checks run left to right and stop at the first string that fails, which ends the program
    // before anything is timed on half a set.
    if (!s.Parse("base.layout.tmpl", kLayout).ok() || !s.Parse("partials.tmpl", kPartials).ok() ||
        !s.Parse("issues.page.tmpl", kPage).ok()) {
        std::abort();
    }
    return s;
}

// Adds up the lengths and throws the output away; n then tells the size of the rendered page when
// one Discard is used for one execution.
class Discard final : public ht::Sink {
  public:
    platform::Status Write(std::string_view b) override {
        n += b.size();
        return {};
    }
    size_t n = 0;
};

void BM_TemplateParse(benchmark::State& state) {
    for (auto _ : state) {
        auto s = parseSet();
        benchmark::DoNotOptimize(s);
    }
}

// What a request pays when it parses its set anew: parse, escape, execute.
void BM_TemplateParseAndFirstExecute(benchmark::State& state) {
    Page p = makePage();
    // Page and value are built once, outside the timing, and p is declared first so that it
    // outlives v.
    ht::Value v = ht::ToValue(p);
    for (auto _ : state) {
        auto s = parseSet();
        Discard d;
        (void)s.Execute(d, "base", v);
        benchmark::DoNotOptimize(d.n);
    }
}

void BM_TemplateExecute(benchmark::State& state) {
    Page p = makePage();
    ht::Value v = ht::ToValue(p);
    auto s = parseSet();
    // This run before the loop does the one-time escaping, so the loop times execution alone. It
    // also measures the page for the two figures below.
    Discard first;
    (void)s.Execute(first, "base", v);
    for (auto _ : state) {
        Discard d;
        if (!s.Execute(d, "base", v).ok()) state.SkipWithError("execution failed");
    }
    // The same data gives the same page in each pass, so one size times the iterations is the
    // total: a page of 20,000 bytes run 1,000 times counts as 20 million.
    state.SetBytesProcessed(static_cast<int64_t>(first.n) * state.iterations());
    // A plain counter, not a rate, so it is shown as the size of one page.
    state.counters["page_bytes"] = static_cast<double>(first.n);
}

BENCHMARK(BM_TemplateParse);
BENCHMARK(BM_TemplateParseAndFirstExecute);
BENCHMARK(BM_TemplateExecute);

}  // namespace bench

BENCHMARK_MAIN();
