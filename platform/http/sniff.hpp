#pragma once
// Content type detection from the first bytes of a body, for answers written
// without a Content-Type.
#include <string_view>

namespace platform::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// A MIME type for `data` after the WHATWG MIME sniffing rules (HTML, XML,
// PDF, PostScript, text with a byte order mark, images, audio and video,
// fonts, archives, plain text); "application/octet-stream" when nothing fits.
// Only the first kSniffLen bytes are read.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
