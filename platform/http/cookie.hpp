#pragma once
// Cookies: reading the request's "Cookie" fields and writing "Set-Cookie".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
    std::string name;
    std::string value;
    bool quoted = false;  // the value was (or is to be) sent in double quotes
    std::string path;
    std::string domain;
    std::optional<std::chrono::sys_seconds> expires;
    // > 0: "Max-Age=n"; < 0: "Max-Age=0" (delete now); 0: no attribute.
    int max_age = 0;
    bool secure = false;
    bool http_only = false;
    SameSite same_site = SameSite::kDefault;
};

// Every well-formed cookie of the request's "Cookie" fields, in order;
// malformed pairs are skipped.
[[nodiscard]] std::vector<Cookie> Cookies(const Request& r);
// The first cookie named `name`, or nothing.
[[nodiscard]] std::optional<Cookie> GetCookie(const Request& r, std::string_view name);
// Parses one "Cookie" field value ("a=1; b=2").
[[nodiscard]] std::vector<Cookie> ParseCookies(std::string_view field);

// The "Set-Cookie" value: bytes that are not allowed in the value or path
// are dropped, an invalid domain is left out; empty when the name is invalid.
[[nodiscard]] std::string FormatSetCookie(const Cookie& c);
// Adds a "Set-Cookie" field unless the name is invalid.
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace platform::http
