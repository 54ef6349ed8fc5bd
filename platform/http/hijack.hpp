#pragma once
// The connection a handler takes over with ResponseWriter::Hijack (for
// WebSocket). The only header of the HTTP layer that exposes Asio.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"

namespace platform::http {

struct HijackedConnection {
    // Keeps the server's I/O context (the socket's executor) alive for as long
    // as the socket; declared first so that it is released last.
    std::shared_ptr<void> keep_alive;
    // In blocking mode; synchronous operations work from any thread. The
    // server no longer tracks it: shutdown neither waits for it nor closes it.
    boost::asio::ip::tcp::socket socket;
    // Bytes the server had read past the request (the client's first frames).
    std::string buffered;
};

}  // namespace platform::http
