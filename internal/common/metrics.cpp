#include <chrono>
#include <mutex>

#include "internal/common/middleware.hpp"
#include "platform/expvar/expvar.hpp"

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

// Wraps the writer to learn the status actually sent; flushing and hand-over
// pass straight through so that WebSocket upgrades still work.
class StatusRecorder final : public ResponseWriter {
  public:
    explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}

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
        return inner_.Hijack();
    }
    [[nodiscard]] int Status() const { return status_; }

  private:
    ResponseWriter& inner_;
    int status_ = 200;
    bool decided_ = false;
};

}  // namespace

Handler Metrics(Handler next) {
    const Counters& c = counters();
    return [&c, next = std::move(next)](ResponseWriter& w, Request& r) {
        c.requests_received->Add(1);
        StatusRecorder recorder(w);
        auto start = std::chrono::steady_clock::now();
        next(recorder, r);
        auto took = std::chrono::steady_clock::now() - start;
        c.responses_sent->Add(1);
        c.processing_time_us->Add(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        c.responses_by_status->Add(std::to_string(recorder.Status()), 1);
    };
}

}  // namespace common
