/*
 * Reads and writes small pieces of HTTP/1.x header text. The Append functions add to the end of
 * the caller's string, so a message head can be built up in one buffer, as PlainAnswer does with
 * its status line. HasToken searches list-valued fields with TrimSpace and EqualFold. Date alone
 * keeps state between calls, one cached string per thread.
 */
#include "platform/http/wire.hpp"

#include <charconv>
#include <chrono>
#include <ctime>

#include "platform/http/date.hpp"
#include "platform/http/status.hpp"

namespace platform::http::wire {

namespace {

// Folds ASCII letters alone, whatever the locale; other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Goes through each field of that name, since a list may be spread over several. In "keep-alive,
// Upgrade" the second item matches "upgrade" after trimming and case folding.
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
    for (const auto& [n, v] : h.Fields()) {
        if (!EqualFold(n, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (EqualFold(TrimSpace(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool ValidFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    // Marks where the value begins, so that the loop leaves the "\r\n" of lines already in `out`
    // alone.
    size_t start = out.size();
    out.append(value);
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out.append("\r\n");
}

void AppendStatusLine(std::string& out, unsigned version, int status) {
    // The version is major times ten plus minor: 11 stands for HTTP/1.1.
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    char num[8];
    auto [end, ec] = std::to_chars(num, num + sizeof num, status);
    out.append(num, end);
    out.push_back(' ');
    auto text = StatusText(status);
    out.append(text.empty() ? std::string_view("status code") : text);
    out.append("\r\n");
}

void AppendHex(std::string& out, size_t n) {
    // Room for a 64-bit size, which takes up to 16 hex digits. The digits are lower case without a
    // prefix: 255 gives "ff".
    char num[20];
    auto [end, ec] = std::to_chars(num, num + sizeof num, n, 16);
    out.append(num, end);
}

bool BodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string PlainAnswer(int status) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    std::string out;
    AppendStatusLine(out, 11, status);
    out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
    // The length counts the body text alone: "404 Not Found" gives 13.
    out.append(std::to_string(text.size()));
    out.append("\r\n\r\n");
    out.append(text);
    return out;
}

// The view points into this thread's cached string: copy it if it must outlive a later call on the
// same thread, which may rewrite the text, or the thread itself.
std::string_view Date() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::time_t sec = std::chrono::system_clock::to_time_t(now);
    if (sec != cached_second) {
        cached = FormatHTTPDate(now);
        cached_second = sec;
    }
    return cached;
}

}  // namespace platform::http::wire
