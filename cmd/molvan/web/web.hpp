#pragma once
// The web interface: pages, forms and its middleware, reaching the shared
// Application through `App`.
#include "cmd/molvan/common/application.hpp"

namespace web {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

struct Web {
    const common::Application& App;

    Handler WebRecoverPanic(Handler next) const;

    // Router fallbacks.
    void NotFound(ResponseWriter& w, Request& r) const;
    void MethodNotAllowed(ResponseWriter& w, Request& r) const;
};

}  // namespace web
