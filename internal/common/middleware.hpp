#pragma once
// Middleware that both programs' chains use unchanged.
#include <string>
#include <vector>

#include "platform/http/handler.hpp"

namespace common {

// Counts requests, responses by status and handling time in the four request
// counters, published the first time a wrapper is built.
platform::http::Handler Metrics(platform::http::Handler next);

// GET /metrics: the process's metrics in the Prometheus text format.
platform::http::Handler PrometheusHandler();

// Answers preflights from `trusted_origins` and marks their requests.
platform::http::Handler EnableCORS(std::vector<std::string> trusted_origins,
                                   platform::http::Handler next);

}  // namespace common
