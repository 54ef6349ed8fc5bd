#pragma once
// JSON string literals that are safe to embed in HTML and always valid UTF-8.
#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` as a quoted JSON string. `"` and `\` are escaped; line feed,
// carriage return and tab as \n \r \t, other control bytes as \u00XX; `<`, `>`
// and `&` as \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029 so the
// output can sit inside a <script> element; every byte that is not part of
// valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace platform::json
