// The server's side of the opening handshake, checked on the parsed request
// before the connection is taken over, so that a refusal is an ordinary
// HTTP answer.
#include <cctype>

#include "platform/http/wire.hpp"
#include "platform/ws/ws.hpp"

namespace platform::ws {

namespace {

using http::wire::EqualFold;
using http::wire::TrimSpace;

bool hasToken(const http::Request& r, std::string_view name, std::string_view token) {
    return http::wire::HasToken(r.header, name, token);
}

// A key is 16 bytes in standard padded base64: 22 characters and "==".
bool validKey(std::string_view key) {
    key = TrimSpace(key);
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (size_t i = 0; i < 22; ++i) {
        const char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
}

}  // namespace

bool SameOrigin(const http::Request& r) {
    if (!r.header.Has("Origin")) return true;
    const std::string_view origin = r.header.Get("Origin");
    // scheme "://" authority, nothing else needed: the authority must be Host.
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return EqualFold(authority, r.host);
}

std::optional<Refusal> CheckHandshake(const http::Request& r) {
    constexpr std::string_view kNotWebSocket = "websocket: not a WebSocket handshake: ";
    if (!hasToken(r, "Connection", "upgrade")) {
        return Refusal{400, std::string(kNotWebSocket) + "\"upgrade\" missing from Connection"};
    }
    if (!hasToken(r, "Upgrade", "websocket")) {
        return Refusal{400, std::string(kNotWebSocket) + "\"websocket\" missing from Upgrade"};
    }
    if (r.method != "GET") {
        return Refusal{405, std::string(kNotWebSocket) + "the method is not GET"};
    }
    if (!hasToken(r, "Sec-WebSocket-Version", "13")) {
        return Refusal{400, "websocket: unsupported version: Sec-WebSocket-Version is not 13"};
    }
    if (!SameOrigin(r)) {
        return Refusal{403, "websocket: origin " + std::string(r.header.Get("Origin")) +
                                " is not the request's host " + r.host};
    }
    if (!validKey(r.header.Get("Sec-WebSocket-Key"))) {
        return Refusal{400,
                       std::string(kNotWebSocket) + "Sec-WebSocket-Key is not 16 bytes in base64"};
    }
    return std::nullopt;
}

}  // namespace platform::ws
