/*
 * Performs one blocking libcurl transfer per Fetch call, with a new handle each time, so no
 * connection or cookie carries over between requests. While curl runs, it hands the answer to
 * onHeader and onBody, which fill the HttpResponse directly. Redirects aren't followed, and an
 * HTTP error status is an ordinary result; only a transport failure sets the error text.
 */
#include "tests/e2e/support/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>
#include <utility>

namespace e2e {

namespace {

// May run several times for one body, hence the append. Returning anything but the full length
// makes curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    // The data has no terminating null, so the length must be given.
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new (final or informational) answer starts
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // Split at the first colon only, so a value that holds colons, such as a URL, stays whole.
        // The blank line ending the headers has no colon and is skipped.
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        headers->emplace_back(line.substr(0, colon),
                              start == std::string::npos ? "" : value.substr(start));
    }
    return size * n;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

std::vector<std::string> HttpResponse::Headers(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
}

// Tells a header sent with an empty value from a missing one, which Header() can't.
bool HttpResponse::Has(const std::string& name) const { return !Headers(name).empty(); }

HttpResponse Fetch(const HttpRequest& request) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpResponse response;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the method's name; without NOBODY curl would wait for a body that
    // a HEAD answer never carries.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // These three methods send a body even when it is empty, so that the request states a length
    // of 0.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
        // curl keeps this pointer without copying the data, so the request has to stay alive until
        // the transfer ends. The explicit size lets the body contain null bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // tests send un-normalised paths
    // The "host!" prefix makes curl take the rest as an address or host name, not as the name of a
    // network interface.
    const std::string source = "host!" + request.source;
    if (!request.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    }
    // curl uses the list during the transfer, so it can be freed only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

HttpRequest ApiRequest(std::string method, std::string url, const std::string& token,
                       std::string body) {
    HttpRequest req{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
    // The checks from here on look at req, since the body parameter has been moved from.
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
    if (!req.body.empty()) req.headers.push_back("Content-Type: application/json");
    return req;
}

}  // namespace e2e
