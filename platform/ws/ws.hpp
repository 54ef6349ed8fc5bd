#pragma once
// WebSocket server connections (RFC 6455) on connections taken over from the
// HTTP server. After the handshake each connection has one reader and at
// most one writer, both asynchronous operations on the connection's event
// loop: an idle connection holds no thread, only its buffers. No subprotocols,
// no compression, no handshake time limit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::ws {

struct Options {
    // A write still unfinished by then has failed and closes the connection
    // (a peer that never reads cannot hold it for ever).
    std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
    // A larger message ends reading ("message too big") with close code 1009.
    std::size_t read_limit = std::size_t{16} << 20;
    // A ping every period (0: none); the connection closes when a period
    // comes with `unanswered_pings` pings unanswered in a row. Any frame from
    // the peer answers them; a peer that vanished without a FIN is found so.
    std::chrono::milliseconds ping_period{std::chrono::seconds(30)};
    int unanswered_pings = 2;
};

// What a connection does. Every callback runs on the connection's event
// loop, one at a time, and must not block.
struct Callbacks {
    // Each data message, text or binary. An error ends reading.
    std::function<Status(std::string_view data, bool binary)> on_message;
    // Reading has ended: the peer closed, the network failed, a message was
    // too big, on_message refused it, pings went unanswered or a write
    // failed. Then the periodic writer stops and the connection is closed (a
    // close frame is sent only for a message too big or a protocol error).
    std::function<void(const Error& err)> on_read_end;

    // The periodic writer, when tick_period is positive: every period after
    // the handshake (without drift; ticks missed while a write waits are
    // skipped) a text message made by tick_message for that moment.
    std::chrono::milliseconds tick_period{0};
    std::function<std::string(std::chrono::system_clock::time_point)> tick_message;
    // The first failed write; then the connection closes and reading ends.
    std::function<void(const Error& err)> on_write_error;
};

// Why a handshake is refused: the answer's status and the error's text.
struct Refusal {
    int status;
    std::string message;
};

// The handshake rules: GET, "Connection" naming "upgrade", "Upgrade" naming
// "websocket", "Sec-WebSocket-Version" 13, a key of 16 bytes in base64, and
// the same-origin rule.
std::optional<Refusal> CheckHandshake(const http::Request& r);

// No "Origin", or one whose host (and port) is the request's Host, compared
// without regard to ASCII case.
bool SameOrigin(const http::Request& r);

// Checks the handshake; a refusal is answered through `w` (plain status text,
// "Sec-WebSocket-Version: 13") and returned as the error. Otherwise takes
// over the connection, answers 101 and serves it with `callbacks`; returns
// at once, before the handshake has been written.
Status Upgrade(http::ResponseWriter& w, const http::Request& r, Callbacks callbacks,
               const Options& options = {});

}  // namespace platform::ws
