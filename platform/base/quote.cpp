/*
 * Builds the quoted form in one pass from left to right. ASCII bytes are copied or escaped one at
 * a time; a higher byte starts an attempt to decode a UTF-8 sequence, which is copied whole when
 * it passes the checks. A byte that fails is escaped alone and the scan resumes right behind it,
 * so the text that follows is kept.
 */
#include "platform/base/quote.hpp"

namespace platform {

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xf];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Length and validity of a multi-byte sequence.
        size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        // Keeps the payload bits of the lead byte. For e2 82 ac that is 0x2; the loop shifts in
        // 0x02 and 0x2c, giving 0x20ac.
        char32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
        // The length is checked before the loop reads s[i + k], so a sequence cut off at the end
        // is never read past it.
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            valid = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (valid) {
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (!valid) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            ++i;
            continue;
        }
        // ASCII was handled above, so cp is 0x80 to 0x9f here and two hex digits are enough.
        if (cp < 0xa0) {  // C1 controls
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xf];
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace platform
