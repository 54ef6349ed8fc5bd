// fuzz-libs: platform_http platform_base
// Query, form and path decoding, cookie parsing and formatting, and content
// sniffing of arbitrary bytes, with round trips where they must hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/cookie.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace http = platform::http;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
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
