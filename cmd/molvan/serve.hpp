#pragma once
#include "cmd/molvan/common/application.hpp"

namespace molvan {

// Runs the HTTP server until SIGINT or SIGTERM and a graceful stop within 5
// seconds; success only after a clean stop.
platform::Status serve(const common::Application& app);

}  // namespace molvan
