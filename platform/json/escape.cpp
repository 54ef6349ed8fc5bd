/*
 * Turns text into a quoted JSON literal by copying whole runs of unchanged bytes and breaking a
 * run only where an escape is due. A table settles the ASCII bytes and DecodeRune the rest.
 * Throughout the loop, start marks the first byte still owed to the output and i the byte under
 * test.
 */
#include "platform/json/escape.hpp"

#include <array>
#include <cstdint>

#include "platform/json/utf8.hpp"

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

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
    // Escapes are longer than what they replace, so the output may still grow past this.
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
        const size_t n = detail::DecodeRune(text.substr(i), cp);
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
