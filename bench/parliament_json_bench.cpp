// The Parliament service's answers (bench/parliament-data: the 11.6 MB person
// list, dataset 409, and the 2 MB document list, dataset 101) read by our own
// tokenizer and by simdjson, side by side on one core.
//   parliament_json_bench [benchmark flags]   (data folder: $MOLVAN_PARL_DATA)
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/json/view.hpp"

namespace bench {

namespace {

std::string answer(int dataset) {
    const char* dir = std::getenv("MOLVAN_PARL_DATA");
    std::string path = std::string(dir ? dir : "build/bench-tools/parl") + "/filter-" +
                       std::to_string(dataset) + ".json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s (run bench/parliament-data first)\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& saved(int dataset) {
    static const std::string persons = answer(409), documents = answer(101);
    return dataset == 409 ? persons : documents;
}

// Our reader as the client feeds it: pieces of 16 KiB as they come from curl.
void BM_OursPieces(benchmark::State& state) {
    const std::string& text = saved(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        platform::json::DocumentReader reader;
        reader.Reserve(text.size());
        for (size_t at = 0; at < text.size(); at += 16384) {
            reader.Append(std::string_view(text).substr(at, 16384));
        }
        auto doc = reader.Finish();
        if (!doc) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Our reader over the whole text at once.
void BM_OursWhole(benchmark::State& state) {
    const std::string& text = saved(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto doc = platform::json::Document::Parse(text);
        if (!doc) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// simdjson's full parse (every value checked, a tape built); the parser and
// its buffers are kept from one answer to the next, as one per thread would.
void BM_SimdjsonDom(benchmark::State& state) {
    const simdjson::padded_string text(saved(static_cast<int>(state.range(0))));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root)) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// simdjson's full parse into a fresh parser each time (its buffers new).
void BM_SimdjsonDomFresh(benchmark::State& state) {
    const simdjson::padded_string text(saved(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text).get(root)) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Counts the strings of a value: a walk that visits every value.
size_t strings(platform::json::Value v) {
    size_t n = v.IsString() ? 1 : 0;
    if (v.IsArray()) {
        for (auto item : v.Items()) n += strings(item);
    }
    return n;
}

size_t strings(simdjson::dom::element v) {
    switch (v.type()) {
        case simdjson::dom::element_type::STRING:
            return 1;
        case simdjson::dom::element_type::ARRAY: {
            size_t n = 0;
            for (auto item : simdjson::dom::array(v)) n += strings(item);
            return n;
        }
        default:
            return 0;
    }
}

// Parse, then visit every row's cells (what the pages' readers do).
void BM_OursParseAndWalk(benchmark::State& state) {
    const std::string& text = saved(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto doc = platform::json::Document::Parse(text);
        if (!doc) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(strings(doc->Root().Get("rows")));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SimdjsonParseAndWalk(benchmark::State& state) {
    const simdjson::padded_string text(saved(static_cast<int>(state.range(0))));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root)) state.SkipWithError("not JSON");
        benchmark::DoNotOptimize(strings(root["rows"]));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_OursPieces)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWhole)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDom)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomFresh)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursParseAndWalk)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParseAndWalk)->Arg(409)->Arg(101)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
