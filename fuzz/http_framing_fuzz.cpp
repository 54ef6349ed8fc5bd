// fuzz-libs: platform_http platform_base
// The request framing: a request is refused (with a status the server sends
// before closing) or framed exactly one way. A framed request ends where an
// independent reading of its bytes ends it (Content-Length, or the chunked
// coding with its trailers), its head depends on nothing after it, and no
// shorter prefix is a whole request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/framing.hpp"

namespace http = platform::http;

namespace {

constexpr http::FramingLimits kLimits{.max_header_bytes = 4096, .max_body_bytes = 4096};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The chunked body starting at `at`: its bytes and the offset after the last
// trailer line; nothing when these bytes are no chunked body.
struct Dechunked {
    std::string body;
    size_t end = 0;
};
std::optional<Dechunked> dechunk(std::string_view s, size_t at) {
    Dechunked out;
    for (;;) {
        uint64_t size = 0;
        size_t digits = 0;
        for (; at < s.size() && hexDigit(s[at]) >= 0; ++at, ++digits) {
            if (size > (uint64_t{1} << 40)) return std::nullopt;
            size = size * 16 + static_cast<uint64_t>(hexDigit(s[at]));
        }
        if (digits == 0) return std::nullopt;
        size_t eol = s.find("\r\n", at);  // chunk extensions are skipped
        if (eol == std::string_view::npos) return std::nullopt;
        at = eol + 2;
        if (size == 0) break;
        if (s.size() - at < size + 2 || s.substr(at + size, 2) != "\r\n") return std::nullopt;
        out.body.append(s.substr(at, size));
        at += size + 2;
    }
    for (;;) {  // trailer fields, then the empty line
        size_t eol = s.find("\r\n", at);
        if (eol == std::string_view::npos) return std::nullopt;
        const bool empty = eol == at;
        at = eol + 2;
        if (empty) break;
    }
    out.end = at;
    return out;
}

// The elements of a comma-separated field value, without optional white space.
std::vector<std::string_view> split(std::string_view v) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        out.push_back(item);
        if (comma == std::string_view::npos) return out;
        v.remove_prefix(comma + 1);
    }
}

bool sameRequest(const http::FramedRequest& a, const http::FramedRequest& b) {
    return a.refusal == b.refusal && a.consumed == b.consumed &&
           a.request.method == b.request.method && a.request.target == b.request.target &&
           a.request.header.Fields() == b.request.header.Fields() && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const http::FramedRequest got = http::ParseRequest(in, kLimits);
    const int r = got.refusal;
    check(r == 0 || r == -1 || r == 400 || r == 413 || r == 431 || r == 501 || r == 505);
    check(got.consumed <= in.size());
    if (r != 0) return 0;

    // The head ends at the first empty line; fields are clean tokens and values.
    const size_t head_end = in.find("\r\n\r\n");
    check(head_end != std::string_view::npos);
    const size_t body_start = head_end + 4;
    size_t lengths = 0, codings = 0;
    std::optional<uint64_t> length;
    bool lengths_agree = true;  // repeated Content-Length fields must say one thing
    for (const auto& [name, value] : got.request.header.Fields()) {
        check(!name.empty());
        for (char c : name) check(c > ' ' && c < 0x7f && c != ':');
        for (char c : value) check(c != '\r' && c != '\n' && c != '\0');
        if (equalFold(name, "Content-Length")) {
            ++lengths;
            // A list of one number repeated ("2, 2") is that number (RFC 9110 8.6).
            for (std::string_view item : split(value)) {
                uint64_t n = 0;
                check(!item.empty());
                while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
                check(item.size() < 19);  // more than any body limit
                for (char c : item) {
                    check(c >= '0' && c <= '9');
                    n = n * 10 + static_cast<uint64_t>(c - '0');
                }
                lengths_agree = lengths_agree && (!length || *length == n);
                length = n;
            }
        }
        if (equalFold(name, "Transfer-Encoding")) ++codings;
    }

    // Exactly one way to delimit the body, and it agrees with ours.
    check(lengths == 0 || codings == 0);
    if (codings > 0) {
        auto ref = dechunk(in, body_start);
        check(ref.has_value() && ref->end == got.consumed && ref->body == got.body);
    } else if (lengths > 0) {
        check(lengths_agree);
        const uint64_t n = *length;
        check(got.body.size() == n && got.consumed == body_start + n &&
              got.body == in.substr(body_start, n));
    } else {
        check(got.body.empty() && got.consumed == body_start);
    }

    // Nothing after the request changes it, and no shorter prefix is a request.
    check(sameRequest(http::ParseRequest(in.substr(0, got.consumed), kLimits), got));
    for (size_t k : {got.consumed - 1, body_start - 1, got.consumed / 2}) {
        if (k < got.consumed) check(http::ParseRequest(in.substr(0, k), kLimits).refusal == -1);
    }
    return 0;
}
