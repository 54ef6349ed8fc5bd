/*
 * Runs a handler inside a fault catcher and answers a caught fault with a server error and
 * "Connection: close".
 */
#include "cmd/molvan/api/api.hpp"

namespace api {

Handler Api::RecoverPanic(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        platform::Error fault = common::catchFault([&] { next(w, r); });
        if (!fault) return;
        w.Headers().Set("Connection", "close");
        ServerErrorResponse(w, r, fault);
    };
}

}  // namespace api
