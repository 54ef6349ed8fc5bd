/*
 * Builds the health answer from two nested structs, whose field tables give the JSON keys, puts it
 * under one envelope key and sends it through WriteJSON.
 */
#include "internal/common/healthcheck.hpp"

#include "internal/common/helpers.hpp"

namespace common {

namespace {

// Holds views, not copies: the strings passed to WriteHealthcheck must stay alive until it
// returns.
struct systemInfo {
    std::string_view environment;
    std::string_view version;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("environment", &systemInfo::environment),
                               json::Field("version", &systemInfo::version));
    }
};

struct healthCheck {
    std::string_view status;
    systemInfo system_info;
    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("status", &healthCheck::status),
                               json::Field("system_info", &healthCheck::system_info));
    }
};

}  // namespace

platform::Status WriteHealthcheck(platform::http::ResponseWriter& w, std::string_view env,
                                  std::string_view version) {
    healthCheck body{"available", {env, version}};
    Envelope envelope{{"health_check", platform::json::Any::Ref(body)}};
    // The status is fixed at 200, and an encoding error is handed back for the caller to answer.
    return WriteJSON(w, 200, envelope);
}

}  // namespace common
