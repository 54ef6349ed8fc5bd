#pragma once
// gzip for the text answers of a handler (HTML, CSS, JavaScript, JSON, SVG,
// plain text) when the request accepts it. Everything else passes unchanged:
// other types, answers that are already encoded, partial content, bodiless
// statuses and bodies announced as smaller than a packet.
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::httpgzip {

// Wraps `next`. Compressed answers lose their Content-Length, carry
// "Content-Encoding: gzip" and a weak ETag; every answer of a compressible
// type gets "Vary: Accept-Encoding". Flush pushes what was compressed so far.
[[nodiscard]] http::Handler Compress(http::Handler next);

// Whether an Accept-Encoding value accepts gzip (gzip, x-gzip or *, with a
// weight above zero).
[[nodiscard]] bool AcceptsGzip(std::string_view accept_encoding);

// Whether answers of this Content-Type are worth compressing.
[[nodiscard]] bool Compressible(std::string_view content_type);

}  // namespace platform::httpgzip
