#include "platform/json/escape.hpp"

#include <array>
#include <cstdint>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for ASCII bytes that are copied through unchanged.
constexpr std::array<bool, 128> kSafe = [] {
    std::array<bool, 128> safe{};
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) safe[static_cast<unsigned char>(c)] = false;
    return safe;
}();

// Length of the valid UTF-8 sequence starting at s[0], or 0 when the bytes
// there do not form one (bad lead, bad continuation, overlong, surrogate,
// beyond U+10FFFF, cut short). `cp` receives the code point.
size_t decodeRune(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t n;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    size_t start = 0;  // first byte not yet copied
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (kSafe[b]) {
                ++i;
                continue;
            }
            out.append(text, start, i - start);
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    out.append("\\u00");
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
            }
            start = ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t n = decodeRune(text.substr(i), cp);
        if (n == 0) {
            out.append(text, start, i - start);
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(text, start, i - start);
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            start = i + n;
        }
        i += n;
    }
    out.append(text, start, text.size() - start);
    out.push_back('"');
}

}  // namespace platform::json
