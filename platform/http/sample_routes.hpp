#pragma once
// A route table shaped like an application's (fixed segments, parameters,
// catch-alls beside fixed routes, several methods on one path), shared by the
// router's tests and its fuzz target.
#include <string_view>
#include <utility>

namespace platform::http {

inline constexpr std::pair<std::string_view, std::string_view> kSampleRoutes[] = {
    {"GET", "/"},
    {"GET", "/healthcheck"},
    {"GET", "/issues"},
    {"POST", "/issues"},
    {"GET", "/issues/:id"},
    {"PATCH", "/issues/:id"},
    {"DELETE", "/issues/:id"},
    {"GET", "/issues/:id/pubkey"},
    {"POST", "/issues/:id/blind-sign"},
    {"GET", "/users/me"},
    {"DELETE", "/users/:id"},
    {"PUT", "/users/activated"},
    {"GET", "/parlament"},
    {"GET", "/parlament/*path"},
    {"GET", "/parlament/rows"},
    {"GET", "/static/*filepath"},
    {"GET", "/a/:x/b/:y"},
};

}  // namespace platform::http
