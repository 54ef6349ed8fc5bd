/*
 * Checks the metrics page by driving a registry through its public interface and reading back text
 * or counter values. Escaping and number formatting are tested on their own, then a mixed registry
 * is compared with one exact page, which also pins registration order and label sorting. The last
 * two tests cover parallel updates of shared series and the figures read from the running process.
 */
#include "platform/prom/prom.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform::prom {
namespace {

TEST(Prom, EscapesAndValuesFollowTheTextFormat) {
    struct Case {
        std::string in, help, label;
    };
    for (const Case& c : std::vector<Case>{
             {R"(plain)", R"(plain)", R"(plain)"},
             {"a\\b", R"(a\\b)", R"(a\\b)"},
             {"line\nbreak", R"(line\nbreak)", R"(line\nbreak)"},
             {R"(say "hi")", R"(say "hi")", R"(say \"hi\")"},
         }) {
        EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
        EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    }
    EXPECT_EQ(FormatValue(3), "3");
    EXPECT_EQ(FormatValue(0.0025), "0.0025");
    EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
    EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

TEST(Prom, PageHoldsEveryKindWithHelpTypeAndSortedSeries) {
    Registry r;
    r.NewCounter("jobs_total", "Jobs done\nso far").Add(2);
    auto& requests = r.CounterFamily("requests_total", "Requests", {"method", "route"});
    requests.With({"GET", "/v1/issues/:id"}).Add();
    requests.With({"GET", "/v1/issues/:id"}).Add();
    requests.With({"DELETE", R"(/a"b)"}).Add();
    // Histogram keeps a reference to its bounds, so the vector has to outlive r; a plain local
    // declared here would be destroyed before it.
    static const std::vector<double> bounds{0.1, 1};
    auto& latency = r.HistogramFamily("latency_seconds", "Latency", {"route"}, bounds);
    latency.With({"/x"}).Observe(0.05);
    latency.With({"/x"}).Observe(0.1);  // a bound is inclusive
    // Above both bounds, so only +Inf grows: the cumulative counts are 2, 2 and 3, and the sum is
    // 0.05 + 0.1 + 3 = 3.15.
    latency.With({"/x"}).Observe(3);
    r.NewGauge("open", "Open things").Add(-1);
    r.Computed("answer", "Computed", [] { return 42.5; });

    EXPECT_EQ(r.Expose(), R"(# HELP jobs_total Jobs done\nso far
# TYPE jobs_total counter
jobs_total 2
# HELP requests_total Requests
# TYPE requests_total counter
requests_total{method="DELETE",route="/a\"b"} 1
requests_total{method="GET",route="/v1/issues/:id"} 2
# HELP latency_seconds Latency
# TYPE latency_seconds histogram
latency_seconds_bucket{route="/x",le="0.1"} 2
latency_seconds_bucket{route="/x",le="1"} 2
latency_seconds_bucket{route="/x",le="+Inf"} 3
latency_seconds_sum{route="/x"} 3.15
latency_seconds_count{route="/x"} 3
# HELP open Open things
# TYPE open gauge
open -1
# HELP answer Computed
# TYPE answer gauge
answer 42.5
)");
}

TEST(Prom, ConcurrentUpdatesAreAllCounted) {
    Registry r;
    auto& family = r.CounterFamily("n_total", "N", {"k"});
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10'000; ++i) family.With({t % 2 == 0 ? "even" : "odd"}).Add();
        });
    }
    // Destroying a jthread joins it, so the reads below come after all the adds: two threads per
    // label, 10'000 adds each.
    threads.clear();
    EXPECT_EQ(family.With({"even"}).Value(), 20'000u);
    EXPECT_EQ(family.With({"odd"}).Value(), 20'000u);
}

TEST(Prom, ProcessFiguresArePresentAndPlausible) {
    Registry r;
    RegisterProcessMetrics(r);
    const std::string page = r.Expose();
    for (const char* name :
         {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
          "process_threads ", "process_start_time_seconds "}) {
        // The line feed in front and the space behind the name match the sample line, not the HELP
        // or TYPE line.
        auto at = page.find(std::string("\n") + name);
        ASSERT_NE(at, std::string::npos) << name << "\n" << page;
        double value = std::stod(page.substr(at + 1 + std::string(name).size()));
        // A short run may have used no measurable CPU time yet, so only that figure may be 0.
        EXPECT_GE(value, std::string_view(name).starts_with("process_cpu") ? 0 : 1) << name;
    }
}

}  // namespace
}  // namespace platform::prom
