#pragma once
#include <string_view>

#include "platform/http/handler.hpp"

namespace common {

// 200 with {"health_check": {"status": "available", "system_info":
// {"environment": env, "version": version}}}; fails only when encoding fails.
platform::Status WriteHealthcheck(platform::http::ResponseWriter& w, std::string_view env,
                                  std::string_view version);

}  // namespace common
