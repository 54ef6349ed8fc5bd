/*
 * Looks for a NUL in the whole value first, then walks it rune by rune until one fails to decode.
 */
#include "internal/validator/text.hpp"

#include "platform/json/utf8.hpp"

namespace validator {

std::string_view TextFault(std::string_view value) noexcept {
    if (value.find('\0') != std::string_view::npos) return kMsgNul;
    for (size_t i = 0; i < value.size();) {
        // ASCII bytes are valid alone and skip the decoder.
        if (static_cast<unsigned char>(value[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = platform::json::detail::DecodeRune(value.substr(i), cp);
        if (n == 0) return kMsgUTF8;
        i += n;
    }
    return {};
}

}  // namespace validator
