#pragma once
// A small blocking HTTP client (libcurl) for end-to-end tests.
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::string error;  // transport failure, empty on success

    // First value of a header (name compared without case), or empty.
    [[nodiscard]] std::string Header(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> Headers(const std::string& name) const;
    [[nodiscard]] bool Has(const std::string& name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    long timeout_ms = 10'000;
    std::string source;  // local address to send from (any 127.0.0.x), empty for the default
};

HttpResponse Fetch(const HttpRequest& request);
// A request to the JSON API: the bearer token and the body's JSON type, each
// only when given.
HttpRequest ApiRequest(std::string method, std::string url, const std::string& token = "",
                       std::string body = "");
inline HttpResponse Get(const std::string& url) { return Fetch({.url = url}); }

}  // namespace e2e
