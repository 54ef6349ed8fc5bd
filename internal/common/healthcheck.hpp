#pragma once
#include <string_view>

#include "platform/http/handler.hpp"

namespace common {

// From the stop signal on (with -shutdown-drain), so that balancers take the
// instance out while it still serves.
void StartDraining();

// 200 with {"health_check": {"status": "available", "system_info":
// {"environment": env, "version": version}}}; while the process drains before
// its stop, 503 with "status": "draining". Fails only when encoding fails.
platform::Status WriteHealthcheck(platform::http::ResponseWriter& w, std::string_view env,
                                  std::string_view version);

}  // namespace common
