#pragma once
// Metrics in the Prometheus text exposition format (version 0.0.4).
//
//   static auto& sent = prom::Default().NewCounter("mails_sent_total", "Mails sent");
//   sent.Add();                                       // lock-free
//   auto& requests = prom::Default().CounterFamily("http_requests_total", "...",
//                                                  {"method", "route", "code"});
//   requests.With({"GET", "/v1/issues", "2xx"}).Add();
//   std::string page = prom::Default().Expose();
//
// A series, once made, lives as long as its registry: callers keep the
// reference and update it with atomic operations only.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::prom {

class Counter {
  public:
    void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
  public:
    void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

// Observations in seconds, counted into fixed upper bounds.
class Histogram {
  public:
    explicit Histogram(const std::vector<double>& bounds);
    void Observe(double seconds);
    // Cumulative counts per bound, then the count of all, and the sum.
    struct Snapshot {
        std::vector<std::uint64_t> cumulative;
        std::uint64_t count = 0;
        double sum = 0;
    };
    [[nodiscard]] Snapshot Read() const;
    [[nodiscard]] double Bound(size_t i) const { return bounds_[i]; }

  private:
    const std::vector<double>& bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, plus +Inf
    std::atomic<std::uint64_t> sum_nanos_{0};
};

// The usual latency bounds, in seconds.
const std::vector<double>& DefaultBuckets();

// Series of one metric told apart by label values.
template <class Series>
class Family {
  public:
    Family(std::vector<std::string> labels, std::function<std::unique_ptr<Series>()> make)
        : labels_(std::move(labels)), make_(std::move(make)) {}
    // The series of these label values (as many as the family's labels).
    Series& With(std::initializer_list<std::string_view> values);
    [[nodiscard]] const std::vector<std::string>& Labels() const { return labels_; }
    // Each series with its label values, sorted by them.
    void Each(const std::function<void(const std::vector<std::string>&, const Series&)>& fn) const;

  private:
    std::vector<std::string> labels_;
    std::function<std::unique_ptr<Series>()> make_;
    // Orders label values, also a key of views against the stored strings.
    struct Less {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](std::string_view x, std::string_view y) { return x < y; });
        }
    };
    mutable std::shared_mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>, Less> series_;
};

template <class Series>
Series& Family<Series>::With(std::initializer_list<std::string_view> values) {
    {
        std::shared_lock read(mu_);
        if (auto it = series_.find(values); it != series_.end()) return *it->second;
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::unique_lock write(mu_);
    auto& slot = series_[std::move(key)];
    if (slot == nullptr) slot = make_();  // NOLINT: only under the write lock
    return *slot;
}

template <class Series>
void Family<Series>::Each(
    const std::function<void(const std::vector<std::string>&, const Series&)>& fn) const {
    std::shared_lock read(mu_);
    for (const auto& [values, series] : series_) fn(values, *series);
}

class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Counter& NewCounter(std::string name, std::string help);
    Gauge& NewGauge(std::string name, std::string help);
    Family<prom::Counter>& CounterFamily(std::string name, std::string help,
                                         std::vector<std::string> labels);
    Family<Histogram>& HistogramFamily(std::string name, std::string help,
                                       std::vector<std::string> labels,
                                       const std::vector<double>& bounds = DefaultBuckets());
    // A gauge (or counter, with `counter`) read when the page is made.
    void Computed(std::string name, std::string help, std::function<double()> read,
                  bool counter = false);

    // The page: every metric in registration order with its HELP and TYPE.
    [[nodiscard]] std::string Expose() const;

  private:
    struct Entry;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The process-wide registry.
Registry& Default();

// The content type of the page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Text-format pieces, public for tests: a HELP text (backslash and line feed
// escaped), a label value (also the double quote), and a sample value (NaN,
// +Inf and -Inf spelled out).
std::string EscapeHelp(std::string_view text);
std::string EscapeLabelValue(std::string_view text);
std::string FormatValue(double value);

// The figures of this process from /proc: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds, and the
// number of threads (process_threads).
void RegisterProcessMetrics(Registry& registry);

}  // namespace platform::prom
