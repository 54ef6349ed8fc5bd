#pragma once
// Reason phrases of HTTP status codes.
#include <string_view>

namespace platform::http {

// The standard reason phrase of `code` ("Not Found" for 404), or empty when
// the code is unknown.
[[nodiscard]] std::string_view StatusText(int code);

}  // namespace platform::http
