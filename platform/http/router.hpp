#pragma once
// A request router on one radix tree per method. A route segment ":name"
// matches one non-empty path segment; a last segment "*name" matches the rest
// of the path including its leading slash. Within one method a fixed segment
// and a ":" parameter never share a position (registration throws); fixed
// routes beside a catch-all are tried first, the catch-all takes the rest.
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

class Router {
  public:
    struct Options {
        // No route matches, but one would with the trailing slash toggled:
        // redirect there.
        bool redirect_trailing_slash = true;
        // Otherwise clean the path and look it up without regard to ASCII
        // case; redirect to the path as the route writes it.
        bool redirect_fixed_path = true;
        // The path has routes of other methods only: 405 with "Allow".
        bool handle_method_not_allowed = true;
        // OPTIONS for a path with routes: 200, empty body, "Allow".
        bool handle_options = true;
    };

    Router();
    explicit Router(Options options);
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Throws std::invalid_argument for a malformed or conflicting route.
    void Handle(std::string_view method, std::string_view path, Handler handler);
    // Answers requests that match no route (default: "404 page not found").
    void SetNotFound(Handler handler);
    // Answers 405s; "Allow" is set before it runs (default: plain text
    // "Method Not Allowed").
    void SetMethodNotAllowed(Handler handler);

    void ServeHTTP(ResponseWriter& w, Request& r) const;
    // A handler that serves through this router (sharing its routes, which
    // must all be registered before the first request).
    [[nodiscard]] Handler ToHandler() const;

    // The handler for an exact match, filling `params` when given; nullptr
    // when none.
    [[nodiscard]] const Handler* Lookup(std::string_view method, std::string_view path,
                                        Params* params = nullptr) const;
    // The "Allow" value for `path` as seen by a request of `method`: the
    // other methods with a route for it plus OPTIONS, sorted; empty if none.
    [[nodiscard]] std::string Allowed(std::string_view path, std::string_view method) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
