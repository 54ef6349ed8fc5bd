/*
 * Reads cookies from "Cookie" field text and builds "Set-Cookie" values from Cookie structs. Both
 * directions use the same name and value byte tests, but react differently to a bad value byte:
 * the parser skips the whole pair, while the formatter drops just that byte. A bad name rules the
 * cookie out in both. ParseCookies does the reading for Cookies and GetCookie, and SetCookie
 * passes the formatter's result on to the response. No state is kept between calls.
 */
#include "platform/http/cookie.hpp"

#include <arpa/inet.h>

#include "platform/http/date.hpp"

namespace platform::http {

namespace {

// The token characters of HTTP. Space, '=', ';' and control bytes are not among them, so a valid
// name can't end its own pair early.
bool isTokenByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenByte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Printable ASCII without the quote, semicolon and backslash. Excluding control bytes keeps CR and
// LF out, so a value can't break the header line. Space and comma pass here and are dealt with by
// quoting in FormatSetCookie.
bool validValueByte(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// Wider than the value test: quotes and backslashes may stay, but ';' would start a new attribute.
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != ';'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class Valid>
std::string keepValid(std::string_view s, Valid valid) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (valid(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// A host name of letters, digits and hyphens in dot-separated labels of at
// most 63 bytes, holding at least one letter (a leading dot is allowed).
bool isDomainName(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    if (s.front() == '.') s.remove_prefix(1);
    // Starting as if a dot had just been read makes the first byte obey the rule for label starts:
    // "-a.example" fails at its hyphen.
    char last = '.';
    bool letter = false;
    size_t label = 0;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            letter = true;
            ++label;
        } else if (c >= '0' && c <= '9') {
            ++label;
        } else if (c == '-') {
            if (last == '.') return false;
            ++label;
        } else if (c == '.') {
            // Checks the label that ends at this dot. The final label has no dot after it, so the
            // return statement checks that one.
            if (last == '.' || last == '-' || label == 0 || label > 63) return false;
            label = 0;
        } else {
            return false;
        }
        last = c;
    }
    return last != '-' && label <= 63 && letter;
}

bool validDomain(std::string_view d) {
    if (isDomainName(d)) return true;
    // An IPv4 address; IPv6 addresses cannot be cookie domains.
    std::string s(d);
    // inet_pton needs a null-terminated string, which a string_view doesn't promise, hence the
    // copy.
    in_addr addr{};
    return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

}  // namespace

std::vector<Cookie> ParseCookies(std::string_view field) {
    std::vector<Cookie> out;
    while (!field.empty()) {
        size_t semi = field.find(';');
        std::string_view part = trim(field.substr(0, semi));
        // The last part needs its own case: npos + 1 wraps to 0, so substr would return the whole
        // field again and the loop would not end.
        field = semi == field.npos ? std::string_view{} : field.substr(semi + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string_view name = trim(part.substr(0, eq));
        // Without '=' the whole part is the name and the value is empty, so "f" gives f with "". A
        // space right after '=' stays in the value.
        std::string_view value = eq == part.npos ? std::string_view{} : part.substr(eq + 1);
        if (!validName(name)) continue;
        // The size test keeps a lone quote from counting as both the opening and closing one; it
        // then fails the byte test below.
        bool quoted = value.size() > 1 && value.front() == '"' && value.back() == '"';
        if (quoted) value = value.substr(1, value.size() - 2);
        bool ok = true;
        // Runs after the outer quotes are removed, since a quote is itself a disallowed value
        // byte.
        for (char c : value) ok = ok && validValueByte(static_cast<unsigned char>(c));
        if (!ok) continue;
        Cookie c;
        c.name = name;
        c.value = value;
        c.quoted = quoted;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Cookie> Cookies(const Request& r) {
    std::vector<Cookie> out;
    for (std::string_view field : r.header.Values("Cookie")) {
        auto part = ParseCookies(field);
        out.insert(out.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    return out;
}

std::optional<Cookie> GetCookie(const Request& r, std::string_view name) {
    for (std::string_view field : r.header.Values("Cookie")) {
        // Stops at the first match, so later fields aren't parsed. The name comparison is
        // case-sensitive. The match is moved out of the temporary vector before that is destroyed.
        for (Cookie& c : ParseCookies(field)) {
            if (c.name == name) return std::move(c);
        }
    }
    return std::nullopt;
}

std::string FormatSetCookie(const Cookie& c) {
    if (!validName(c.name)) return {};
    std::string out = c.name;
    out += '=';
    // Cleaning comes before the quoting decision, so quotes depend on what is really sent. An
    // empty result stays unquoted even when c.quoted is set.
    std::string value = keepValid(c.value, validValueByte);
    // Spaces and commas are only safe inside quotes.
    if (!value.empty() && (c.quoted || value.find_first_of(" ,") != std::string::npos)) {
        out += '"';
        out += value;
        out += '"';
    } else {
        out += value;
    }
    if (!c.path.empty()) {
        out += "; Path=";
        out += keepValid(c.path, validPathByte);
    }
    if (!c.domain.empty() && validDomain(c.domain)) {
        // A leading dot is allowed but never sent.
        out += "; Domain=";
        out += c.domain.front() == '.' ? std::string_view(c.domain).substr(1) : c.domain;
    }
    if (c.expires) {
        using namespace std::chrono;
        // Dates before 1601 are not valid cookie dates.
        if (year_month_day{floor<days>(*c.expires)}.year() >= year{1601}) {
            out += "; Expires=";
            out += FormatHTTPDate(*c.expires);
        }
    }
    if (c.max_age > 0) {
        out += "; Max-Age=";
        out += std::to_string(c.max_age);
    } else if (c.max_age < 0) {
        out += "; Max-Age=0";
    }
    if (c.http_only) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    switch (c.same_site) {
        case SameSite::kDefault:
            break;
        case SameSite::kLax:
            out += "; SameSite=Lax";
            break;
        case SameSite::kStrict:
            out += "; SameSite=Strict";
            break;
        case SameSite::kNone:
            out += "; SameSite=None";
            break;
    }
    return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
    // An empty string can only mean an invalid name, because a valid one yields at least "name=".
    if (std::string v = FormatSetCookie(c); !v.empty()) w.Headers().Add("Set-Cookie", v);
}

}  // namespace platform::http
