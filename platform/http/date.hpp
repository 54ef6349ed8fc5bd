#pragma once
// Dates in HTTP header fields (Date, Last-Modified, If-Modified-Since, Expires).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
[[nodiscard]] std::string FormatHTTPDate(std::chrono::sys_seconds t);
// Reads the preferred form above and the two obsolete ones that clients
// still send ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
[[nodiscard]] std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

}  // namespace platform::http
