// How a connection leaves its session: handed over to the handler (upgrade),
// closed at shutdown or its deadline, or closed after a lingering drain.
#include <chrono>
#include <memory>
#include <utility>

#include "platform/http/hijack.hpp"
#include "platform/http/server_session.hpp"

namespace platform::http {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

std::unique_ptr<HijackedConnection> Session::TakeOver() {
    if (!in_handler_ || !stream_.socket().is_open()) return nullptr;
    auto conn = std::make_unique<HijackedConnection>(
        HijackedConnection{srv_, stream_.release_socket(), {}});
    auto data = buffer_.data();
    conn->buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    registration_.Release();
    srv_->active.fetch_sub(1);
    // The coroutine stays on its loop: code compiled for one thread may keep
    // a thread-local's address across a suspension, so moving it elsewhere
    // is not safe. The handler returns soon; the connection is served
    // asynchronously on the loop (or by a thread the taker starts).
    return conn;
}

void Session::CloseIfIdle() {
    if (idle_) closeSocket();
}

void Session::CancelWaits() {
    aborted_ = true;
    if (auto cancel = std::exchange(cancel_wait_, nullptr)) cancel();
}

void Session::Abort() {
    CancelWaits();
    closeSocket();
}

// Half-closes and drains what the client still sends for a moment, so that
// closing with unread input does not reset the connection before the client
// has read the answer.
void Session::lingeringClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream_.expires_after(std::chrono::milliseconds(500));
        buffer_.consume(buffer_.size());
        for (size_t drained = 0; drained < 256 * 1024;) {
            error_code rec;
            size_t n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[rec]);
            if (rec) break;
            drained += n;
        }
    }
    closeSocket();
}

void Session::closeSocket() {
    error_code ec;
    stream_.socket().close(ec);
}

}  // namespace platform::http
