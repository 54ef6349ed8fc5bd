// fuzz-libs: platform_http platform_base
// Router lookups and full dispatch of arbitrary methods and paths against a
// fixed route table, and path cleaning. First byte: method; rest: the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/recorder.hpp"
#include "platform/http/router.hpp"
#include "platform/http/sample_routes.hpp"
#include "platform/http/url.hpp"

namespace http = platform::http;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void noop(http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }

// The table is built once, on the first input that needs it, and nothing is registered later, so
// every input meets the same routes.
const http::Router& router() {
    static const http::Router r = [] {
        http::Router router;
        for (const auto& [m, p] : http::kSampleRoutes) router.Handle(m, p, noop);
        // The first segments of these two routes are equal only when case is ignored, so lookups
        // have to tell near matches apart.
        router.Handle("GET", "/Mixed/Case", noop);
        router.Handle("GET", "/mixed/other", noop);
        return router;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",     "PATCH",
                                                    "DELETE", "HEAD", "OPTIONS", "CONNECT"};
    // The remainder maps any byte to one of the eight methods: 9 gives index 1, POST.
    std::string_view method = kMethods[data[0] % std::size(kMethods)];
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string clean = http::CleanPath(path);
    check(http::IsCleanPath(clean));
    check(http::CleanPath(clean) == clean);

    http::Params params;
    if (router().Lookup(method, path, &params) != nullptr) {
        for (const auto& [name, value] : params.Items()) {
            check(!value.empty());
            // A parameter under either of these names holds a stretch of path with its leading
            // slash. Any other holds a single segment, so a slash in it would mean that the match
            // ran past the segment's end.
            if (name == "path" || name == "filepath") {
                check(value.front() == '/');
            } else {
                check(value.find('/') == std::string::npos);
            }
        }
    }

    http::ResponseRecorder w;
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = http::EscapePath(path);
    r.target = r.raw_path;
    router().ServeHTTP(w, r);
    int code = w.Code();
    check(code == 204 || code == 200 || code == 301 || code == 307 || code == 404 || code == 405);
    if (code == 301 || code == 307) {
        std::string_view location = w.SentHeaders().Get("Location");
        // Redirects stay on this site.
        check(!location.empty() && location.front() == '/');
        // A browser takes "//host" as the address of another site. The length is tested first, so
        // a plain "/" passes without a second character being read.
        check(location.size() < 2 || location[1] != '/');
    }
    return 0;
}
