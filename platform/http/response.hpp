#pragma once
// Common answers: the plain-text error, redirects and "404 page not found".
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

// Answers `status` with `text` and a line feed as plain text, dropping any
// Content-Length set before and forbidding content sniffing.
void Error(ResponseWriter& w, std::string_view text, int status);

// Answers 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects to `url` with `status` (a 3xx code). A relative `url` is resolved
// against the request's path and cleaned; GET requests get a short HTML body
// that links to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// HTML-escapes & < > " ' for text and attribute values.
[[nodiscard]] std::string HTMLEscape(std::string_view text);

}  // namespace platform::http
