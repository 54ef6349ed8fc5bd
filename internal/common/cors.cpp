/*
 * Wraps a handler so that answers to listed origins carry the header a browser needs before it
 * lets a page read them. A preflight from such an origin is answered here and never reaches the
 * wrapped handler; other requests go on to it.
 */
#include "internal/common/middleware.hpp"

namespace common {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

Handler EnableCORS(std::vector<std::string> trusted_origins, Handler next) {
    return [trusted_origins = std::move(trusted_origins), next = std::move(next)](ResponseWriter& w,
                                                                                  Request& r) {
        auto& header = w.Headers();
        // Added before the origin is looked at, so that caches keep answers apart even when no
        // origin matches.
        header.Add("Vary", "Origin");
        header.Add("Vary", "Access-Control-Request-Method");

        std::string_view origin = r.header.Get("Origin");
        if (!origin.empty()) {
            for (const auto& trusted : trusted_origins) {
                if (origin != trusted) continue;
                header.Set("Access-Control-Allow-Origin", origin);
                // An OPTIONS request without this header is no preflight and goes on to `next`.
                if (r.method == "OPTIONS" &&
                    !r.header.Get("Access-Control-Request-Method").empty()) {
                    header.Set("Access-Control-Allow-Methods", "OPTIONS, PUT, PATCH, DELETE");
                    header.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
                    w.WriteHeader(200);
                    return;
                }
                break;
            }
        }
        next(w, r);
    };
}

}  // namespace common
