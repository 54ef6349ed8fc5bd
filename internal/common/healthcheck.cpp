/*
 * Answers the health check from one process-wide flag. StartDraining sets the flag and nothing
 * here clears it, so later answers change from 200 to 503 for the rest of the process.
 */
#include "internal/common/healthcheck.hpp"

#include <atomic>

#include "internal/common/helpers.hpp"

namespace common {

namespace {

std::atomic<bool> g_draining{false};

struct SystemInfo {
    std::string_view environment;
    std::string_view version;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("environment", &SystemInfo::environment),
                               json::Field("version", &SystemInfo::version));
    }
};

struct HealthCheck {
    std::string_view status;
    SystemInfo system_info;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("status", &HealthCheck::status),
                               json::Field("system_info", &HealthCheck::system_info));
    }
};

}  // namespace

// Relaxed order is enough, since the flag publishes no other data.
void StartDraining() { g_draining.store(true, std::memory_order_relaxed); }

platform::Status WriteHealthcheck(platform::http::ResponseWriter& w, std::string_view env,
                                  std::string_view version) {
    // Read once, so the status text and the HTTP code agree even if draining starts during this
    // call.
    const bool draining = g_draining.load(std::memory_order_relaxed);
    HealthCheck body{draining ? "draining" : "available", {env, version}};
    Envelope envelope{{"health_check", platform::json::Any::Ref(body)}};
    return WriteJSON(w, draining ? 503 : 200, envelope);
}

}  // namespace common
