#include <chrono>
#include <mutex>

#include "internal/common/middleware.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/hijack.hpp"
#include "platform/prom/prom.hpp"

namespace common {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The four request counters, shared by both chains and published once.
struct Counters {
    std::shared_ptr<platform::expvar::Int> requests_received;
    std::shared_ptr<platform::expvar::Int> responses_sent;
    std::shared_ptr<platform::expvar::Int> processing_time_us;
    std::shared_ptr<platform::expvar::Map> responses_by_status;
};

const Counters& counters() {
    static const Counters c = [] {
        namespace ev = platform::expvar;
        return Counters{ev::NewInt("total_requests_received"), ev::NewInt("total_responses_sent"),
                        ev::NewInt("total_processing_time_\xCE\xBCs"),
                        ev::NewMap("total_responses_sent_by_status")};
    }();
    return c;
}

// The same requests for Prometheus, by route pattern (never the path, whose
// ids would make a series each).
struct Series {
    platform::prom::Family<platform::prom::Counter>& requests;
    platform::prom::Family<platform::prom::Histogram>& latency;
    platform::prom::Gauge& websockets;
};

const Series& series() {
    static const Series s = [] {
        auto& r = platform::prom::Default();
        return Series{
            r.CounterFamily("molvan_http_requests_total",
                            "HTTP requests answered, by method, route pattern and status class",
                            {"method", "route", "code"}),
            r.HistogramFamily("molvan_http_request_duration_seconds",
                              "Time from a request's head to the end of its handling, by route "
                              "pattern",
                              {"route"}),
            r.NewGauge("molvan_websocket_connections", "Open WebSocket connections")};
    }();
    return s;
}

// A method from the client names a series only when it is a known one.
std::string_view methodLabel(std::string_view method) {
    for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
        if (method == known) return known;
    }
    return "other";
}

std::string_view routeLabel(std::string_view route) { return route.empty() ? "none" : route; }

constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
std::string_view classLabel(int status) {
    return status >= 100 && status < 600 ? kClasses[status / 100 - 1] : "other";
}

// Adds one answered request that took since `start` and ended with `status`.
void count(const Counters& c, std::chrono::steady_clock::time_point start, int status,
           std::string_view method, std::string_view route) {
    auto took = std::chrono::steady_clock::now() - start;
    c.responses_sent->Add(1);
    c.processing_time_us->Add(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    c.responses_by_status->Add(std::to_string(status), 1);
    const Series& s = series();
    s.requests.With({methodLabel(method), routeLabel(route), classLabel(status)}).Add();
    s.latency.With({routeLabel(route)}).Observe(std::chrono::duration<double>(took).count());
}

// Wraps the writer to learn the status actually sent; flushing and hand-over
// pass straight through so that WebSocket upgrades still work. A connection
// handed over is counted when it ends, so its handling time spans it.
class StatusRecorder final : public ResponseWriter {
  public:
    StatusRecorder(ResponseWriter& inner, const Request& r, const Counters& c,
                   std::chrono::steady_clock::time_point start)
        : inner_(inner), request_(r), counters_(c), start_(start) {}

    platform::http::Header& Headers() override { return inner_.Headers(); }
    void WriteHeader(int status) override {
        if (!decided_ && status >= 200) {
            status_ = status;
            decided_ = true;
        }
        inner_.WriteHeader(status);
    }
    platform::Result<size_t> Write(std::string_view bytes) override {
        decided_ = true;
        return inner_.Write(bytes);
    }
    bool Flush() override { return inner_.Flush(); }
    std::unique_ptr<platform::http::HijackedConnection> Hijack() override {
        auto conn = inner_.Hijack();
        if (conn != nullptr) {
            hijacked_ = true;
            series().websockets.Add(1);
            conn->on_release.fns.emplace_back([c = &counters_, start = start_, status = status_,
                                               method = request_.method,
                                               route = std::string(request_.route)] {
                series().websockets.Add(-1);
                count(*c, start, status, method, route);
            });
        }
        return conn;
    }
    // Counts the request now unless its connection was handed over.
    void Finish() const {
        if (!hijacked_) count(counters_, start_, status_, request_.method, request_.route);
    }

  private:
    ResponseWriter& inner_;
    const Request& request_;
    const Counters& counters_;
    std::chrono::steady_clock::time_point start_;
    int status_ = 200;
    bool decided_ = false;
    bool hijacked_ = false;
};

}  // namespace

Handler Metrics(Handler next) {
    const Counters& c = counters();
    return [&c, next = std::move(next)](ResponseWriter& w, Request& r) {
        c.requests_received->Add(1);
        StatusRecorder recorder(w, r, c, std::chrono::steady_clock::now());
        next(recorder, r);
        recorder.Finish();
    };
}

}  // namespace common

namespace common {

Handler PrometheusHandler() {
    return [](ResponseWriter& w, Request&) {
        std::string page = platform::prom::Default().Expose();
        w.Headers().Set("Content-Type", std::string(platform::prom::kContentType));
        w.WriteHeader(200);
        (void)w.Write(page);
    };
}

}  // namespace common
