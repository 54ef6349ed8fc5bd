// A taken-over connection served as a WebSocket with Beast. Everything runs
// on the socket's executor, the server loop's io_context, which one thread
// runs at a time: that is the connection's strand, so the reader, the writer
// and the close never race. The session keeps itself alive through the
// handlers of its pending operations and ends with the last of them.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "platform/http/hijack.hpp"
#include "platform/http/response.hpp"
#include "platform/http/status.hpp"
#include "platform/ws/ws.hpp"

namespace platform::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The connection's socket, a type of its own for the teardown below.
struct Socket : asio::ip::tcp::socket {
    explicit Socket(asio::ip::tcp::socket&& s) : asio::ip::tcp::socket(std::move(s)) {}
};

// After a close frame (received, or sent on a protocol error) the connection
// is closed at once: the standard teardown would wait for the peer to close
// first, and a peer that does not would hold the reader forever.
void closeNow(Socket& s) {
    error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

[[maybe_unused]] void teardown(beast::role_type, Socket& s, error_code& ec) {
    closeNow(s);
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, Socket& s, Handler&& handler) {
    closeNow(s);
    asio::post(s.get_executor(),
               [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::unique_ptr<http::HijackedConnection> conn, Callbacks callbacks,
            const Options& options, std::string handshake)
        : conn_(std::move(conn)),
          ws_(std::move(conn_->socket)),
          ticker_(ws_.get_executor()),
          write_timer_(ws_.get_executor()),
          pinger_(ws_.get_executor()),
          cb_(std::move(callbacks)),
          options_(options),
          handshake_(std::move(handshake)) {}

    [[nodiscard]] asio::any_io_executor executor() { return ws_.get_executor(); }

    void Start() {
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
        ws_.read_message_max(options_.read_limit);
        // Every frame of the peer, pongs among them, shows it is there.
        ws_.control_callback(
            [this](websocket::frame_type, beast::string_view) { unanswered_ = 0; });
        // The request was parsed already; Beast reads it again from this text,
        // with any frames that came behind it.
        ws_.async_accept(asio::buffer(handshake_),
                         [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
    }

  private:
    void onAccept(error_code ec) {
        std::string().swap(handshake_);
        if (ec) return endReading(Error(ec.message()));
        readNext();
        if (cb_.tick_period.count() > 0) {
            next_tick_ = Clock::now();
            scheduleTick();
        }
        if (options_.ping_period.count() > 0) schedulePing();
    }

    void readNext() {
        ws_.async_read(read_buffer_,
                       [self = shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) return endReading(Error(ec.message()));
        unanswered_ = 0;
        const auto data = read_buffer_.cdata();
        Status st = cb_.on_message(
            std::string_view(static_cast<const char*>(data.data()), data.size()), ws_.got_binary());
        read_buffer_.clear();
        if (read_buffer_.capacity() > kKeptBuffer) read_buffer_.shrink_to_fit();
        if (!st) return endReading(st.error());
        readNext();
    }

    // The stop signal: the writer ends, the connection closes without a close
    // frame, and a write in progress fails.
    void endReading(const Error& err) {
        if (stopped_) return;
        stopped_ = true;
        cb_.on_read_end(err);
        ticker_.cancel();
        pinger_.cancel();
        closeNow(ws_.next_layer());
    }

    void schedulePing() {
        pinger_.expires_after(options_.ping_period);
        pinger_.async_wait([self = shared_from_this()](error_code ec) { self->onPingDue(ec); });
    }

    void onPingDue(error_code ec) {
        if (ec || stopped_) return;
        if (unanswered_ >= options_.unanswered_pings) {
            return endReading(Error("ping: " + std::to_string(unanswered_) + " unanswered"));
        }
        ++unanswered_;
        // A ping still stuck in the socket counts as unanswered; no second one.
        if (!pinging_) {
            pinging_ = true;
            ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
        }
        schedulePing();
    }

    void scheduleTick() {
        const auto now = Clock::now();
        do {
            next_tick_ += cb_.tick_period;
        } while (next_tick_ <= now);
        ticker_.expires_at(next_tick_);
        ticker_.async_wait([self = shared_from_this()](error_code ec) { self->onTick(ec); });
    }

    void onTick(error_code ec) {
        if (ec || stopped_) return;
        message_ = cb_.tick_message(std::chrono::system_clock::now());
        ws_.text(true);
        writing_ = true;
        write_timer_.expires_after(options_.write_timeout);
        write_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->onWriteTimeout();
        });
        ws_.async_write(asio::buffer(message_), [self = shared_from_this()](error_code ec, size_t) {
            self->onWritten(ec);
        });
    }

    void onWritten(error_code ec) {
        writing_ = false;
        write_timer_.cancel();
        if (write_failed_) return;  // the time limit has reported it already
        if (ec) return failWriting(Error(ec.message()));
        if (!stopped_) scheduleTick();
    }

    void onWriteTimeout() {
        if (writing_ && !write_failed_) failWriting(Error("write: i/o timeout"));
    }

    // Closing fails the pending write and ends the reader.
    void failWriting(const Error& err) {
        write_failed_ = true;
        ticker_.cancel();
        if (cb_.on_write_error) cb_.on_write_error(err);
        endReading(Error("write failed: " + err.Message()));
    }

    // A read buffer grown by a large message is given back afterwards.
    static constexpr size_t kKeptBuffer = 64 * 1024;

    // Declared first: released last, after the socket, keeping the loop alive.
    std::unique_ptr<http::HijackedConnection> conn_;
    websocket::stream<Socket> ws_;
    asio::steady_timer ticker_;
    asio::steady_timer write_timer_;
    asio::steady_timer pinger_;
    beast::flat_buffer read_buffer_;
    Callbacks cb_;
    Options options_;
    std::string handshake_;
    std::string message_;
    Clock::time_point next_tick_;
    bool stopped_ = false;
    bool writing_ = false;
    bool write_failed_ = false;
    bool pinging_ = false;
    int unanswered_ = 0;  // pings sent since the peer's last frame
};

// The request as it arrived, for Beast to parse once more.
std::string requestText(const http::Request& r, std::string_view buffered) {
    std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.header.Fields()) {
        text.append(name).append(": ").append(value).append("\r\n");
    }
    if (!r.header.Has("Host")) text.append("Host: ").append(r.host).append("\r\n");
    text.append("\r\n").append(buffered);
    return text;
}

}  // namespace

Status Upgrade(http::ResponseWriter& w, const http::Request& r, Callbacks callbacks,
               const Options& options) {
    if (auto refusal = CheckHandshake(r)) {
        w.Headers().Set("Sec-WebSocket-Version", "13");
        http::Error(w, http::StatusText(refusal->status), refusal->status);
        return Error(std::move(refusal->message));
    }
    auto conn = w.Hijack();
    if (conn == nullptr) {
        http::Error(w, http::StatusText(500), 500);
        return Error("websocket: the connection cannot be taken over");
    }
    std::string handshake = requestText(r, conn->buffered);
    auto session = std::make_shared<Session>(std::move(conn), std::move(callbacks), options,
                                             std::move(handshake));
    // The handler may no longer run on the loop's thread: start on the loop.
    asio::post(session->executor(), [session] { session->Start(); });
    return {};
}

}  // namespace platform::ws
