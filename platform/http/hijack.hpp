#pragma once
// The connection a handler takes over with ResponseWriter::Hijack (for
// WebSocket). The only header of the HTTP layer that exposes Asio.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

struct HijackedConnection {
    // Keeps the server's I/O context (the socket's executor) alive for as long
    // as the socket; declared first so that it is released last.
    std::shared_ptr<void> keep_alive;
    // Its executor is the server loop that accepted it, which the taking
    // handler runs on too: the handler must not block on it but serve it
    // asynchronously there, or hand it to a thread of its own (in blocking
    // mode, synchronous operations work from any thread). The server no
    // longer tracks it: shutdown neither waits for it nor closes it. TCP
    // keepalive is on.
    boost::asio::ip::tcp::socket socket;
    // Bytes the server had read past the request (the client's first frames).
    std::string buffered;
    // Run when the connection is dropped: middleware that passed the
    // hand-over on learns when the connection ended.
    struct ReleaseHooks {
        std::vector<std::function<void()>> fns;

        ReleaseHooks() = default;
        ReleaseHooks(ReleaseHooks&& other) noexcept : fns(std::exchange(other.fns, {})) {}
        ReleaseHooks& operator=(ReleaseHooks&&) = delete;
        ~ReleaseHooks() {
            for (auto& fn : fns) fn();
        }
    } on_release{};
};

}  // namespace platform::http
