/*
 * Turns a fault caught in a wrapped handler into a server error and supplies the 404 and 405
 * answers.
 */
#include "cmd/molvan/web/web.hpp"
#include "platform/http/response.hpp"

namespace web {

Handler Web::WebRecoverPanic(Handler next) const {
    // The returned handler keeps a pointer to this Web, which must outlive it.
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        platform::Error fault = common::catchFault([&] { next(w, r); });
        if (!fault) return;
        // Set before serverError writes the answer, since headers cannot follow the body.
        w.Headers().Set("Connection", "close");
        serverError(w, r, fault);
    };
}

void Web::NotFound(ResponseWriter& w, Request&) const { textError(w, 404); }

void Web::MethodNotAllowed(ResponseWriter& w, Request&) const {
    platform::http::Error(w, "Method Not Allowed", 405);
}

}  // namespace web
