/*
 * Holds a process's metrics and renders them in the Prometheus text format. Registration appends
 * an entry under mu_ and, except for computed metrics, returns a reference through which the
 * caller updates the metric later. Expose takes the same mutex, walks the entries in the order
 * they were added and formats each by its kind. Histograms are updated with atomics alone, so
 * Observe never waits for an exposition. Computed metrics store no value: their callbacks run
 * during Expose, and the process metrics at the end use this to read /proc afresh each time.
 */
#include "platform/prom/prom.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <variant>

namespace platform::prom {

// Its callback runs while Expose holds the registry's mutex, so it must not register metrics in
// that registry or expose it.
struct Computed {
    std::function<double()> read;
};

struct Registry::Entry {
    std::string name, help, type;
    // The registration methods fetch alternatives by position, 0 to 3, so a change of order must
    // be matched there. Computed needs its prom:: prefix because Registry has a method of the same
    // name.
    std::variant<std::unique_ptr<prom::Counter>, std::unique_ptr<prom::Gauge>,
                 std::unique_ptr<Family<prom::Counter>>, std::unique_ptr<Family<Histogram>>,
                 prom::Computed>
        metric;
};

// The extra slot counts values above the last bound. Bounds must ascend, since Observe stops at
// the first one that is not exceeded.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Each value is counted in one slot only; Read does the accumulation. With the default buckets
// 0.003 passes 0.001 and 0.0025 and lands in slot 2 (0.005). A value equal to a bound belongs to
// that bound, and 11 goes to the extra slot 13.
void Histogram::Observe(double seconds) {
    size_t i = 0;
    while (i < bounds_.size() && seconds > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds, so 0.0015 adds 1500000. A negative value still counts
    // in a bucket but adds 0, because converting it to unsigned would be undefined.
    sum_nanos_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e9),
                         std::memory_order_relaxed);
}

// Turns per-slot counts into running totals: slots 2, 3, 1 with two bounds give cumulative 2, 5
// and count 6. An Observe running at the same time may show in the count and not yet in the sum.
Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.cumulative.reserve(bounds_.size());
    std::uint64_t running = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
        running += counts_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    // Derived from the same loads as the buckets, so the total can never fall below the last
    // cumulative value.
    s.count = running + counts_[bounds_.size()].load(std::memory_order_relaxed);
    s.sum = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

const std::vector<double>& DefaultBuckets() {
    static const std::vector<double> b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                       0.25,  0.5,    1,     2.5,  5,     10};
    return b;
}

// Constructor and destructor are defined here because Entry is a complete type only in this file.
Registry::Registry() = default;
Registry::~Registry() = default;

Counter& Registry::NewCounter(std::string name, std::string help) {
    std::lock_guard lock(mu_);
    auto& e = *entries_.emplace_back(
        new Entry{std::move(name), std::move(help), "counter", std::make_unique<prom::Counter>()});
    // The metric has its own heap allocation, so the reference stays valid as entries_ grows.
    return *std::get<0>(e.metric);
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
    std::lock_guard lock(mu_);
    auto& e = *entries_.emplace_back(
        new Entry{std::move(name), std::move(help), "gauge", std::make_unique<prom::Gauge>()});
    return *std::get<1>(e.metric);
}

Family<Counter>& Registry::CounterFamily(std::string name, std::string help,
                                         std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    auto& e = *entries_.emplace_back(
        new Entry{std::move(name), std::move(help), "counter",
                  std::make_unique<Family<prom::Counter>>(
                      std::move(labels), [] { return std::make_unique<prom::Counter>(); })});
    return *std::get<2>(e.metric);
}

Family<Histogram>& Registry::HistogramFamily(std::string name, std::string help,
                                             std::vector<std::string> labels,
                                             const std::vector<double>& bounds) {
    std::lock_guard lock(mu_);
    auto& e = *entries_.emplace_back(new Entry{
        std::move(name), std::move(help), "histogram",
        std::make_unique<Family<Histogram>>(
            std::move(labels), [&bounds] { return std::make_unique<Histogram>(bounds); })});
    return *std::get<3>(e.metric);
}

// The counter flag changes only the TYPE line; the value is rendered the same way for both kinds.
void Registry::Computed(std::string name, std::string help, std::function<double()> read,
                        bool counter) {
    std::lock_guard lock(mu_);
    entries_.emplace_back(new Entry{std::move(name), std::move(help), counter ? "counter" : "gauge",
                                    prom::Computed{std::move(read)}});
}

namespace {
// The text format escapes a backslash and a line feed in help texts, and a
// double quote too in label values.
std::string escapeText(std::string_view text, bool quote) {
    // Works byte by byte, so UTF-8 text passes through unchanged. With quote set, a\b"c becomes
    // a\\b\"c.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}
}  // namespace

std::string EscapeHelp(std::string_view text) { return escapeText(text, false); }

std::string EscapeLabelValue(std::string_view text) { return escapeText(text, true); }

std::string FormatValue(double value) {
    // NaN and the infinities must be handled first: casting an infinity to an integer below would
    // be undefined.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Keeps whole numbers out of exponent form: 100000 prints as such, where to_chars would choose
    // the shorter 1e+05. Below 1e15 the cast always fits.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;  // shortest exact form
    return {buf, end};
}

namespace {

// {a="x",b="y"} with an extra label at the end when `extra` is set.
std::string labelSet(const std::vector<std::string>& names, const std::vector<std::string>& values,
                     std::string_view extra_name = {}, std::string_view extra_value = {}) {
    // A metric without labels gets no braces at all.
    if (names.empty() && extra_name.empty()) return "";
    std::string out = "{";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        // Values are matched to names by position, so there must be at least as many values as
        // names.
        out += names[i] + "=\"" + EscapeLabelValue(values[i]) + '"';
    }
    if (!extra_name.empty()) {
        if (!names.empty()) out += ',';
        // The extra value is not escaped; callers pass only formatted numbers or +Inf, which
        // contain nothing to escape.
        out += std::string(extra_name) + "=\"" + std::string(extra_value) + '"';
    }
    return out + "}";
}

}  // namespace

std::string Registry::Expose() const {
    std::string out;
    // Held for the whole rendering, callbacks included, so a slow callback also delays new
    // registrations.
    std::lock_guard lock(mu_);
    for (const auto& entry : entries_) {
        const Entry& e = *entry;
        out += "# HELP " + e.name + " " + EscapeHelp(e.help) + "\n";
        out += "# TYPE " + e.name + " " + e.type + "\n";
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, prom::Computed>) {
                    out += e.name + " " + FormatValue(m.read()) + "\n";
                } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<Histogram>>>) {
                    m->Each([&](const std::vector<std::string>& values, const Histogram& h) {
                        // One snapshot feeds all lines of this series, so its buckets, sum and
                        // count come from the same reading.
                        const auto snap = h.Read();
                        for (size_t i = 0; i < snap.cumulative.size(); ++i) {
                            out += e.name + "_bucket" +
                                   labelSet(m->Labels(), values, "le", FormatValue(h.Bound(i))) +
                                   " " + std::to_string(snap.cumulative[i]) + "\n";
                        }
                        // The bounds do not include infinity, so this closing bucket is written
                        // from the total count and equals the _count line.
                        out += e.name + "_bucket" + labelSet(m->Labels(), values, "le", "+Inf") +
                               " " + std::to_string(snap.count) + "\n";
                        out += e.name + "_sum" + labelSet(m->Labels(), values) + " " +
                               FormatValue(snap.sum) + "\n";
                        out += e.name + "_count" + labelSet(m->Labels(), values) + " " +
                               std::to_string(snap.count) + "\n";
                    });
                } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<prom::Counter>>>) {
                    m->Each([&](const std::vector<std::string>& values, const prom::Counter& c) {
                        out += e.name + labelSet(m->Labels(), values) + " " +
                               std::to_string(c.Value()) + "\n";
                    });
                } else {
                    // Plain counters and gauges end up here, as would any alternative added to the
                    // variant without its own branch.
                    out += e.name + " " + std::to_string(m->Value()) + "\n";
                }
            },
            e.metric);
    }
    return out;
}

Registry& Default() {
    static Registry* registry = new Registry();  // never destroyed: series outlive every user
    return *registry;
}

namespace {

// Fields of /proc/self/stat after the command name: state is field 3.
std::vector<std::string> statFields() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    // The command name may itself hold spaces and parentheses, so the last one is sought: "12 (a)
    // b) S 1" leaves "S 1". An unreadable file gives an empty line and no fields.
    auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;  // fields[0] is field 3 (state)
}

// Takes the field number counted from 1 over the whole line, so 14 reads fields[11]. Testing for 3
// first keeps the unsigned subtraction from wrapping; a field that is absent reads as 0.
double statField(size_t number) {
    auto fields = statFields();
    return number >= 3 && number - 3 < fields.size() ? std::stod(fields[number - 3]) : 0;
}

double openFds() {
    double n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

// Finds the boot time, in seconds since the epoch, by reading the first word of each line; without
// a btime line the result is 0.
double bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double t = 0;
            in >> t;
            return t;
        }
        // Drops the rest of the line, up to 1048576 characters, so that the next word read is
        // again a key.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

}  // namespace

// The callbacks run long after this function returns, so they capture ticks and page by value.
void RegisterProcessMetrics(Registry& registry) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // User and system time are in clock ticks: 250 + 50 at 100 ticks a second gives 3 seconds.
    registry.Computed(
        "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        [ticks] { return (statField(14) + statField(15)) / ticks; }, true);
    // The kernel reports resident memory in pages, hence the factor; the virtual size below is
    // already in bytes.
    registry.Computed("process_resident_memory_bytes", "Resident memory size in bytes.",
                      [page] { return statField(24) * page; });
    registry.Computed("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      [] { return statField(23); });
    registry.Computed("process_open_fds", "Number of open file descriptors.", openFds);
    registry.Computed("process_max_fds", "Maximum number of open file descriptors.", [] {
        // Zeroed first, so a failed call reports 0. The soft limit is the one exposed.
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        return static_cast<double>(l.rlim_cur);
    });
    // Field 22 counts ticks since boot, so the boot time is added to get an epoch time.
    registry.Computed("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.",
                      [ticks] { return bootTime() + statField(22) / ticks; });
    registry.Computed("process_threads", "Number of OS threads in the process.",
                      [] { return statField(20); });
}

}  // namespace platform::prom
