#pragma once
// Texts quoted for messages, the way Go's %q writes them.
#include <string>
#include <string_view>

namespace platform {

// `s` in double quotes: printable characters stay; quote, backslash and the
// C escapes (\a \b \f \n \r \t \v) get their backslash forms, other control
// characters \xNN (C1 controls \u00NN), and bytes of invalid UTF-8 \xNN. The
// result is always printable, whatever the input held.
std::string Quote(std::string_view s);

}  // namespace platform
