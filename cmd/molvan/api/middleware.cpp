#include <exception>

#include "cmd/molvan/api/api.hpp"

namespace api {

Handler Api::RecoverPanic(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        std::string fault;
        try {
            next(w, r);
            return;
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "unknown fault";
        }
        w.Headers().Set("Connection", "close");
        ServerErrorResponse(w, r, platform::Error(fault));
    };
}

}  // namespace api
