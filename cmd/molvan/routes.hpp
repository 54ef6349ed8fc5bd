#pragma once
#include "cmd/molvan/app/application.hpp"

namespace molvan {

// The whole handler tree: both routers in their middleware chains under the
// top-level prefix dispatcher. Built once, before the server listens.
platform::http::Handler routes(const app::Application& app);

}  // namespace molvan
