// fuzz-libs: platform_http validator platform_base
// Query, form and path decoding, cookie parsing and formatting, and content
// sniffing of arbitrary bytes, with round trips where they must hold; every
// decoded form value meets the text check the pages apply, which must agree
// with the table of well-formed UTF-8 (what the database stores).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/validator/text.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace http = platform::http;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Well-formed UTF-8 by the byte ranges of the Unicode standard's table 3-7,
// written apart from the decoder that TextFault uses.
bool wellFormed(std::string_view s) {
    auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        size_t n = b0 < 0x80            ? 1
                   : in(b0, 0xC2, 0xDF) ? 2
                   : in(b0, 0xE0, 0xEF) ? 3
                   : in(b0, 0xF0, 0xF4) ? 4
                                        : 0;
        if (n == 0 || i + n > s.size()) return false;
        unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        if (n > 1 && !in(at(1), lo, hi)) return false;
        for (size_t k = 2; k < n; ++k) {
            if (!in(at(k), 0x80, 0xBF)) return false;
        }
        i += n;
    }
    return true;
}

void checkText(std::string_view value) {
    std::string_view fault = validator::TextFault(value);
    if (value.find('\0') != std::string_view::npos) {
        check(fault == validator::kMsgNul);
    } else if (!wellFormed(value)) {
        check(fault == validator::kMsgUTF8);
    } else {
        check(fault.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    auto query = http::ParseQuery(in);
    http::Values lenient = http::QueryValues(in);
    if (query.ok()) {
        check(query->Items() == lenient.Items());
        // Encoding sorts by key; decoding it again gives the same pairs.
        auto sorted = query->Items();
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto again = http::ParseQuery(query->Encode());
        check(again.ok() && again->Items() == sorted);
    }
    auto form = http::ParseForm(in);
    check(form.ok() == query.ok());
    checkText(in);
    for (const auto& [key, value] : lenient.Items()) {
        checkText(key);
        checkText(value);
    }

    auto path = http::PercentDecodePath(in);
    if (path.ok()) {
        auto back = http::PercentDecodePath(http::EscapePath(*path));
        check(back.ok() && *back == *path);
    }

    for (const http::Cookie& c : http::ParseCookies(in)) {
        std::string line = http::FormatSetCookie(c);
        auto parsed = http::ParseCookies(line);
        check(!parsed.empty() && parsed.front().name == c.name && parsed.front().value == c.value);
    }

    std::string_view type = http::DetectContentType(in);
    check(!type.empty());
    return 0;
}
