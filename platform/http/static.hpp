#pragma once
// Serving files from a directory: content type by extension or sniffing,
// Last-Modified with conditional requests, byte ranges, index.html and
// directory listings. Nothing outside the directory is ever opened.
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

// A handler serving the file named by the route parameter `param` (the
// request path when the request has no such parameter), relative to
// `root_dir`. The parameter is a catch-all such as "/css/site.css".
[[nodiscard]] Handler FileServer(std::string root_dir, std::string param = "filepath");

// The MIME type for a file name extension such as ".css" (any letter case),
// or empty when unknown.
[[nodiscard]] std::string_view TypeByExtension(std::string_view ext);

}  // namespace platform::http
