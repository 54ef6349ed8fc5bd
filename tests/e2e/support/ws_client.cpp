/*
 * Opens a blocking WebSocket to /ws on this machine and exchanges messages over it. Both
 * constructors share one path that prepares the socket, connects and shakes hands, stopping at the
 * first failure; one throws that error, the other hands it back.
 */
#include "tests/e2e/support/ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WsClient::WsClient(int port, int rcvbuf, const std::string& origin) : ws(io) {
    beast::error_code ec;
    connect(port, rcvbuf, origin, std::chrono::seconds(0), ec);
    if (ec) throw boost::system::system_error(ec);
}

WsClient::WsClient(int port, std::chrono::seconds read_timeout, beast::error_code& ec) : ws(io) {
    connect(port, 0, "", read_timeout, ec);
}

void WsClient::connect(int port, int rcvbuf, const std::string& origin,
                       std::chrono::seconds read_timeout, beast::error_code& ec) {
    auto& sock = ws.next_layer();
    sock.open(asio::ip::tcp::v4(), ec);
    if (ec) return;
    // Set between open and connect, because TCP agrees on its window scale while connecting.
    if (rcvbuf > 0) {
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (read_timeout.count() > 0) {
        const timeval limit{static_cast<time_t>(read_timeout.count()), 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    // The decorator runs when handshake builds the upgrade request, so it must be set before that;
    // it keeps its own copy of the origin.
    if (!origin.empty()) {
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
        }));
    }
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
}

std::string WsClient::Read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
}

// After a failure the text may be empty or cut short, so check ec first.
std::string WsClient::Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
}

beast::error_code WsClient::ReadUntilError() {
    beast::error_code ec;
    // Gives up after ten messages; the returned error is then unset and tests false.
    for (int i = 0; i < 10 && !ec; ++i) (void)Read(ec);
    return ec;
}

void WsClient::Text(const std::string& s) {
    // The mode sticks to the stream, and ws is public, so a test may have switched it to binary.
    ws.text(true);
    ws.write(asio::buffer(s));
}

}  // namespace e2e
