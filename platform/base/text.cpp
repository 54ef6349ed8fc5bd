/*
 * Writes strings and floating-point numbers as text. Quote returns a new string, while AppendFloat
 * adds to the caller's. The two share no state and can be called in any order.
 */
#include "platform/base/text.hpp"

#include <charconv>
#include <cmath>

namespace platform {

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        // Unsigned, because a negative char would pass the c < 0x80 test and be taken for ASCII.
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
        char32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
        // A stray continuation byte such as 0x85 has len 0 and is escaped as a single byte.
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            valid = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (valid) {
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // kMin holds the smallest code point that needs each length: c0 af decodes to 0x2f,
            // below 0x80, and is refused as overlong.
            valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (!valid) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            ++i;
            continue;
        }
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

// Formats v in scientific form first, because that shows the decimal exponent after rounding to
// the shortest digits; the exponent then decides which form is appended.
void AppendFloat(std::string& out, double v, int exponent_from) {
    // NaN and infinities leave early: their text has no 'e' for the search below to find.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[64];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e = sci.find('e');
    int exp = 0;
    // from_chars accepts a minus but no plus, so a '+' is skipped. "1.234567e+06" gives 6, "1e-05"
    // gives -5.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= exponent_from) {
        out += sci;  // to_chars writes at least two exponent digits
        return;
    }
    // Overwrites buf, which sci points into, so sci must not be used from here on. The limit also
    // bounds the length: with 21, at most 21 digits stand before the point.
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    out.append(static_cast<const char*>(buf), end);
}

}  // namespace platform
