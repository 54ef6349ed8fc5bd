#pragma once
// Reading one request off a byte stream: request line, header fields and body
// framing (RFC 9112). The server runs the same parser on its connections;
// ParseRequest runs it over bytes in memory, so that a fuzz target or a test
// can drive the framing rules without a socket.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

struct FramingLimits {
    size_t max_header_bytes = size_t{1} << 20;
    size_t max_body_bytes = size_t{8} << 20;
};

struct FramedRequest {
    // 0: `request` and `body` are whole. Otherwise the status the
    // server answers before it closes the connection (400, 413, 431, 501,
    // 505), or -1 when the bytes end before the request does.
    int refusal = 0;
    size_t consumed = 0;  // bytes of the input that the request took
    Request request;
    std::string body;
};

[[nodiscard]] FramedRequest ParseRequest(std::string_view bytes, const FramingLimits& limits);

}  // namespace platform::http
