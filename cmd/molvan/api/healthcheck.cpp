#include "cmd/molvan/api/api.hpp"

namespace api {

namespace {

struct systemInfo {
    const std::string* environment;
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

void Api::Healthcheck(ResponseWriter& w, Request& r) const {
    healthCheck body{"available", {&App.Config.Env, "1"}};
    common::Envelope env{{"health_check", platform::json::Any::Ref(body)}};
    if (auto st = common::WriteJSON(w, 200, env); !st) ServerErrorResponse(w, r, st.error());
}

}  // namespace api
