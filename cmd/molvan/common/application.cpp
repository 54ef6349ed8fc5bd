/*
 * Logs request-bound errors through the shared helper; Logger must be set first.
 */
#include "cmd/molvan/common/application.hpp"

#include "internal/common/responses.hpp"

namespace common {

void Application::LogError(const platform::http::Request& r, const platform::Error& err) const {
    // Without the qualifier the name would find this member itself.
    common::LogError(*Logger, r, err);
}

}  // namespace common
