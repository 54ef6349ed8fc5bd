/*
 * Builds a Request by splitting the target in steps: an absolute URL gives up its host first, the
 * remainder is cut at the first question mark into path and query, and the path alone is
 * percent-decoded.
 */
#include "platform/http/recorder.hpp"

#include <stdexcept>

#include "platform/http/url.hpp"

namespace platform::http {

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
    Request r;
    r.method = method;
    r.target = target;
    r.host = "example.com";
    r.remote_addr = "192.0.2.1:1234";
    r.SetBody(std::move(body));
    std::string_view rest = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            size_t slash = rest.find_first_of("/?");
            r.host = rest.substr(0, slash);
            rest = slash == rest.npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    size_t q = rest.find('?');
    r.raw_path = rest.substr(0, q);
    if (q != rest.npos) r.raw_query = rest.substr(q + 1);
    if (r.raw_path.empty()) r.raw_path = "/";
    auto path = PercentDecodePath(r.raw_path);
    if (!path) throw std::invalid_argument("request target: " + path.error().Message());
    r.path = std::move(*path);
    return r;
}

}  // namespace platform::http
