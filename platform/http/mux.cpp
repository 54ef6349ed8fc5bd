/*
 * Dispatches on the decoded path: "*" is refused, unclean paths and bare prefixes are redirected,
 * and what remains goes to a handler or gets a 404. Exact patterns and prefixes sit in separate
 * lists inside an Impl, which handlers from ToHandler share; they can outlive the ServeMux and see
 * patterns added later. No lock guards the lists, so Handle must not run while requests are being
 * served.
 */
#include "platform/http/mux.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/http/response.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

struct ServeMux::Impl {
    struct Entry {
        std::string pattern;
        Handler handler;
    };
    std::vector<Entry> exact;
    std::vector<Entry> prefixes;  // longest first

    [[nodiscard]] const Handler* match(std::string_view path) const {
        // An exact match is the whole path, so no matching prefix can be longer and these can go
        // first.
        for (const Entry& e : exact) {
            if (e.pattern == path) return &e.handler;
        }
        for (const Entry& e : prefixes) {
            // The pattern's final '/' is compared too, so "/v1/" does not match "/v1x".
            if (path.substr(0, e.pattern.size()) == e.pattern) return &e.handler;
        }
        return nullptr;
    }

    // True when only "path/" is registered, so the request belongs there.
    [[nodiscard]] bool wantsSlash(std::string_view path) const {
        if (path.empty() || path.back() == '/') return false;
        for (const Entry& e : exact) {
            if (e.pattern == path) return false;
        }
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const Entry& e) {
            // Every prefix ends in '/', so a pattern one byte longer that starts with the path can
            // only be the path plus a slash: "/v1/" has 4 bytes, "/v1" has 3.
            return e.pattern.size() == path.size() + 1 && e.pattern.substr(0, path.size()) == path;
        });
    }

    static void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
        // The path was decoded, so it is escaped again; otherwise a '?' sent as %3F would start a
        // query. raw_query was never decoded and is appended as it is.
        std::string location = EscapePath(path);
        if (!r.raw_query.empty()) {
            location += '?';
            location += r.raw_query;
        }
        Redirect(w, r, location, 301);
    }

    void serve(ResponseWriter& w, Request& r) const {
        if (r.target == "*") {
            // "OPTIONS *" asks about the server, which no pattern describes.
            if (r.version >= 11) w.Headers().Set("Connection", "close");
            w.WriteHeader(400);
            return;
        }
        if (r.method != "CONNECT" && !IsCleanPath(r.path)) {
            std::string clean = CleanPath(r.path);
            // Adding the slash here saves a second redirect: "/x/../v1" goes straight to "/v1/".
            if (wantsSlash(clean)) clean += '/';
            return redirect(w, r, clean);
        }
        if (wantsSlash(r.path)) return redirect(w, r, r.path + '/');
        if (const Handler* h = match(r.path)) return (*h)(w, r);
        NotFound(w, r);
    }
};

ServeMux::ServeMux() : impl_(std::make_shared<Impl>()) {}
ServeMux::~ServeMux() = default;
// A moved-from dispatcher has no Impl; assign another to it before using it again.
ServeMux::ServeMux(ServeMux&&) noexcept = default;
ServeMux& ServeMux::operator=(ServeMux&&) noexcept = default;

void ServeMux::Handle(std::string_view pattern, Handler handler) {
    if (pattern.empty()) throw std::invalid_argument("empty pattern");
    if (!handler)
        throw std::invalid_argument("pattern \"" + std::string(pattern) + "\": no handler");
    bool prefix = pattern.back() == '/';
    auto& list = prefix ? impl_->prefixes : impl_->exact;
    // One list is enough to search, because the last byte decides the list. "/v1" and "/v1/" can
    // both be registered.
    for (const auto& e : list) {
        if (e.pattern == pattern) {
            throw std::invalid_argument("pattern \"" + std::string(pattern) + "\" repeats");
        }
    }
    list.push_back({std::string(pattern), std::move(handler)});
    if (prefix) {
        std::stable_sort(list.begin(), list.end(), [](const Impl::Entry& a, const Impl::Entry& b) {
            return a.pattern.size() > b.pattern.size();
        });
    }
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->serve(w, r); }

Handler ServeMux::ToHandler() const {
    return [impl = impl_](ResponseWriter& w, Request& r) { impl->serve(w, r); };
}

}  // namespace platform::http
