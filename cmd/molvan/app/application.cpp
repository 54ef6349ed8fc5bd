/*
 * Hands a request's error to the shared logger; Logger must not be null.
 */
#include "cmd/molvan/app/application.hpp"

#include "internal/common/responses.hpp"

namespace app {

void Application::LogError(const platform::http::Request& r, const platform::Error& err) const {
    common::LogError(*Logger, r, err);
}

}  // namespace app
