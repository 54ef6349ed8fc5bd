#pragma once
// The top-level dispatcher: sends a request to the handler of the longest
// matching pattern. A pattern ending in "/" matches every path below it; any
// other pattern matches its path only.
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

class ServeMux {
  public:
    ServeMux();
    ~ServeMux();
    ServeMux(ServeMux&&) noexcept;
    ServeMux& operator=(ServeMux&&) noexcept;

    // Throws std::invalid_argument for an empty or repeated pattern.
    void Handle(std::string_view pattern, Handler handler);

    // Before dispatching, a path with "." or ".." segments or doubled slashes
    // is redirected (301) to its clean form, and a request for "/x" where
    // only "/x/" is registered is redirected (301) to "/x/"; queries are kept.
    void ServeHTTP(ResponseWriter& w, Request& r) const;
    // A handler that serves through this dispatcher (sharing its patterns).
    [[nodiscard]] Handler ToHandler() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
