/*
 * Writes small complete answers through a ResponseWriter in the order headers, status, body,
 * because headers are settled once the status is sent. A redirect first turns a relative URL into
 * a cleaned path, then escapes it differently for its two uses: percent escapes for the Location
 * field, HTML entities for the link in the body.
 */
#include "platform/http/response.hpp"

#include "platform/http/status.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

// True when `url` names a scheme or a host, so that it must not be resolved
// against the request path.
bool isAbsolute(std::string_view url) {
    if (url.substr(0, 2) == "//") return true;
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alpha) continue;
        // These may follow the first letter of a scheme but not start it: "h2:x" is absolute,
        // "2h:x" and "/a:b" are relative.
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
        return c == ':' && i > 0;
    }
    return false;
}

// Bytes outside ASCII cannot go into a header field as they are.
std::string hexEscapeNonASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
    Header& h = w.Headers();
    // A length set for the answer first intended would not fit this body.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body;
    body.reserve(text.size() + 1);
    body.append(text);
    body += '\n';
    (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request& /*r*/) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
    std::string target(url);
    if (!isAbsolute(url)) {
        if (target.empty() || target.front() != '/') {
            // Relative to the directory of the request path.
            std::string_view old = r.path.empty() ? std::string_view("/") : r.path;
            // The last slash is kept, so "x" requested from "/a/b" becomes "/a/x". Without a slash
            // in the path, npos + 1 wraps to 0 and nothing is put in front.
            target.insert(0, old.substr(0, old.rfind('/') + 1));
        }
        std::string query;
        // The query is set aside so that dots and slashes in it are not cleaned as if they were
        // path segments.
        if (auto q = target.find('?'); q != std::string::npos) {
            query = target.substr(q);
            target.resize(q);
        }
        target = CleanPath(target) + query;
    }
    Header& h = w.Headers();
    // Read before the default type is set below, because it also decides on the body: a caller
    // that chose its own type gets no HTML from here.
    bool had_type = h.Has("Content-Type");
    h.Set("Location", hexEscapeNonASCII(target));
    bool get = r.method == "GET";
    if (!had_type && (get || r.method == "HEAD")) {
        h.Set("Content-Type", "text/html; charset=utf-8");
    }
    w.WriteHeader(status);
    if (!had_type && get) {
        std::string body = "<a href=\"" + HTMLEscape(target) + "\">";
        body += StatusText(status);
        body += "</a>.\n\n";
        (void)w.Write(body);
    }
}

}  // namespace platform::http
