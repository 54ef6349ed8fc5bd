#include <chrono>
#include <mutex>

#include "internal/common/middleware.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/hijack.hpp"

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

// Adds one answered request that took since `start` and ended with `status`.
void count(const Counters& c, std::chrono::steady_clock::time_point start, int status) {
    auto took = std::chrono::steady_clock::now() - start;
    c.responses_sent->Add(1);
    c.processing_time_us->Add(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    c.responses_by_status->Add(std::to_string(status), 1);
}

// Wraps the writer to learn the status actually sent; flushing and hand-over
// pass straight through so that WebSocket upgrades still work. A connection
// handed over is counted when it ends, so its handling time spans it.
class StatusRecorder final : public ResponseWriter {
  public:
    StatusRecorder(ResponseWriter& inner, const Counters& c,
                   std::chrono::steady_clock::time_point start)
        : inner_(inner), counters_(c), start_(start) {}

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
            conn->on_release.fns.emplace_back(
                [c = &counters_, start = start_, status = status_] { count(*c, start, status); });
        }
        return conn;
    }
    // Counts the request now unless its connection was handed over.
    void Finish() const {
        if (!hijacked_) count(counters_, start_, status_);
    }

  private:
    ResponseWriter& inner_;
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
        StatusRecorder recorder(w, c, std::chrono::steady_clock::now());
        next(recorder, r);
        recorder.Finish();
    };
}

}  // namespace common
