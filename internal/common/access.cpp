/*
 * Wraps handlers so that a fault in one becomes an error answer and a client over its rate is
 * turned away, and cuts the token out of an Authorization header. The rate limiter takes the host
 * from the peer's address, lets the forwarding headers replace it where the peer is a listed
 * proxy, and asks a shared table whether that client may go on. The wrappers hold references to
 * the answers and the configuration, so both must outlive the handlers.
 */
#include "internal/common/access.hpp"

#include "internal/common/fault.hpp"
#include "internal/common/proxies.hpp"
#include "internal/validator/validator.hpp"
#include "platform/ratelimit/ratelimit.hpp"

namespace common {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// The host of "host:port" or "[host]:port", by the rules of a strict splitter:
// the port must be there, and a bare host may hold no colon.
platform::Result<std::string_view> splitHost(std::string_view hostport) {
    // The last colon ends the host: in "[::1]:80" it is at 5, right behind the bracket at 4, and
    // the host is "::1". "[::1]" has its last colon at 2 and so lacks a port, while "::1:80" is
    // refused for its extra colons.
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return platform::Error("missing port in address");
    std::string_view host;
    size_t rest = 0;  // where brackets may no longer appear
    if (hostport.starts_with('[')) {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos) return platform::Error("missing ']' in address");
        if (close + 1 != colon) {
            return platform::Error(close + 1 < hostport.size() && hostport[close + 1] == ':'
                                       ? "too many colons in address"
                                       : "missing port in address");
        }
        host = hostport.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos) return platform::Error("unexpected '['");
        rest = close + 1;
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return platform::Error("too many colons in address");
        }
        if (host.find('[') != std::string_view::npos) return platform::Error("unexpected '['");
    }
    if (hostport.find(']', rest) != std::string_view::npos)
        return platform::Error("unexpected ']'");
    return host;
}

}  // namespace

Handler RecoverPanic(const ErrorResponses& answers, Handler next) {
    return [&answers, next = std::move(next)](ResponseWriter& w, Request& r) {
        platform::Error fault = catchFault([&] { next(w, r); });
        if (!fault) return;
        // Set before the answer is written, since headers added after that would not be sent.
        w.Headers().Set("Connection", "close");
        answers.ServerErrorResponse(w, r, fault);
    };
}

Handler RateLimit(const Config& cfg, const ErrorResponses& answers, Handler next) {
    // Copies of the handler share this one table through the pointer, so a client's requests count
    // together; each call of RateLimit starts a table of its own.
    auto table = std::make_shared<platform::ratelimit::ClientTable>();
    return [&cfg, &answers, table = std::move(table), next = std::move(next)](ResponseWriter& w,
                                                                              Request& r) {
        const auto& limits = cfg.Limiter;
        if (!limits.Enabled) return next(w, r);
        auto peer = splitHost(r.remote_addr);
        if (!peer) return answers.ServerErrorResponse(w, r, peer.error());
        const std::string_view client = ClientHost(*peer, r.header, limits.TrustedProxies);
        if (!table->Allow(client, limits.RPS, limits.Burst)) {
            return answers.RateLimitExceededResponse(w, r);
        }
        next(w, r);
    };
}

std::optional<std::string_view> bearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!header.starts_with(kScheme)) return std::nullopt;
    const std::string_view token = header.substr(kScheme.size());
    // Refuses "Bearer a b" and also "Bearer  a", whose token would begin with the second space.
    // The result is a view into the header's text and lives no longer than that.
    if (token.find(' ') != std::string_view::npos) return std::nullopt;
    validator::Validator v;
    data::ValidateTokenPlaintext(v, token);
    if (!v.Valid()) return std::nullopt;
    return token;
}

}  // namespace common
