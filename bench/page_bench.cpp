// The issue list page as the server renders it: the real template files from
// web/html (run from the repository root) parsed into one set, and executed
// with 50 issues. Splits a page's template time into parsing and executing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/time.hpp"
#include "platform/htmltemplate/template.hpp"

namespace bench {

namespace ht = platform::htmltemplate;

// The fields the pages read, as the server's records hold them.
struct User {
    int64_t ID = 7;
    std::string Name = "Erika Muster";
    bool Activated = true;
    bool IsAnonymous() const { return false; }
};

// The pointer is unnamed and never read: its type alone picks the overload. The record is built at
// the first call and then shared, so the returned reference stays valid. The strings are the names
// templates use, and they must follow the templates, not the C++ members.
const ht::RecordType& TemplateRecord(const User*) {
    static const ht::RecordType t = ht::Fields<User>("User")
                                        .Field("ID", &User::ID)
                                        .Field("Name", &User::Name)
                                        .Field("Activated", &User::Activated)
                                        .Method("IsAnonymous", &User::IsAnonymous);
    return t;
}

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

// Borrows the user and the list through pointers; both must outlive the page.
struct IssuesPage {
    const User* AuthenticatedUser;
    const std::vector<Issue>* Issues;
    bool CanWriteIssues;
};

const ht::RecordType& TemplateRecord(const IssuesPage*) {
    static const ht::RecordType t = ht::Fields<IssuesPage>("IssuesData")
                                        .Field("AuthenticatedUser", &IssuesPage::AuthenticatedUser)
                                        .Field("Issues", &IssuesPage::Issues)
                                        .Field("CanWriteIssues", &IssuesPage::CanWriteIssues);
    return t;
}

// Ends the whole run, so no figures appear for a page that failed to parse or execute.
[[noreturn]] void fail(const platform::Status& st) {
    std::fprintf(stderr, "page_bench: %s\n", st.error().Message().c_str());
    std::abort();
}

// The page's functions with answers of the same shape: the server's "static"
// looks the file's version up once and keeps it, "ballotKey" is per member.
ht::Set parsePage() {
    ht::FuncMap funcs{
        {"dict",
         [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
             return ht::Value(ht::Map{});
         }},
        {"hasPermission",
         [](std::span<const ht::Value>) -> platform::Result<ht::Value> { return ht::Value(true); }},
        {"static",
         [](std::span<const ht::Value> args) -> platform::Result<ht::Value> {
             // Needs at least one argument. For "main.css" it answers
             // "/static/main.css?v=0123456789ab".
             return ht::Value("/static/" + std::string(args[0].AsText()) + "?v=0123456789ab");
         }},
        {"ballotKey", [](std::span<const ht::Value>) -> platform::Result<ht::Value> {
             return ht::Value(std::string("b7c1e0f4a9d2"));
         }}};
    ht::Set set("base", std::move(funcs));
    // The paths are relative to the working directory, and the file reads are part of each parse
    // that gets timed.
    for (const char* file :
         {"web/html/base.layout.tmpl", "web/html/partials.tmpl", "web/html/issues.page.tmpl"}) {
        if (auto st = set.ParseFile(file); !st.ok()) fail(st);
    }
    return set;
}

// Counts the bytes and drops them, so the timing holds no cost for storing the output. Write
// reports success each time, so a failed Execute comes from the template side.
class Discard final : public ht::Sink {
  public:
    platform::Status Write(std::string_view b) override {
        n += b.size();
        return {};
    }
    size_t n = 0;
};

struct Data {
    User user;
    std::vector<Issue> issues;
    // Takes the addresses of the two members above, so they have to be declared first. A copied or
    // moved Data would still point into the object it came from; the benchmarks therefore build it
    // in place and leave it there.
    IssuesPage page{&user, &issues, true};
    Data() {
        const auto t = *platform::Time::ParseRFC3339("2026-05-01T09:30:00Z");
        // IDs run from 50 down to 1. Even ones can be voted on, so 25 of the 50 rows take each
        // side of a CanVote test.
        for (int i = 50; i > 0; --i) {
            issues.push_back({i, "Radwege in der Innenstadt " + std::to_string(i),
                              "Sollen die Radwege ausgebaut werden?", t, t, t, 1, i % 2 == 0});
        }
    }
};

void BM_IssuesPageParse(benchmark::State& state) {
    for (auto _ : state) {
        // The set is also destroyed inside the loop, so its teardown is timed with the parse.
        auto set = parsePage();
        benchmark::DoNotOptimize(set);
    }
}

// A fresh set's first execution, which also escapes its templates.
void BM_IssuesPageParseAndExecute(benchmark::State& state) {
    // Data and its template value are built once before the loop; the timing covers the set alone.
    Data d;
    const ht::Value v = ht::ToValue(d.page);
    for (auto _ : state) {
        auto set = parsePage();
        Discard out;
        if (auto st = set.Execute(out, "base", v); !st.ok()) fail(st);
        benchmark::DoNotOptimize(out.n);
    }
}

void BM_IssuesPageExecute(benchmark::State& state) {
    Data d;
    const ht::Value v = ht::ToValue(d.page);
    // One set serves all iterations. Its escaping falls into the first of them and is spread thin
    // over the rest.
    auto set = parsePage();
    size_t bytes = 0;
    for (auto _ : state) {
        Discard out;
        if (auto st = set.Execute(out, "base", v); !st.ok()) fail(st);
        // Summed over the iterations, so the reported rate is HTML bytes produced per second.
        bytes += out.n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_IssuesPageParse);
BENCHMARK(BM_IssuesPageParseAndExecute);
BENCHMARK(BM_IssuesPageExecute);

}  // namespace bench

BENCHMARK_MAIN();
