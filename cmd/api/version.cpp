/*
 * Turns two build-time macros into string constants.
 */
#include "cmd/api/application.hpp"

namespace apiserver {

const std::string_view kVersion = API_VERSION;
const std::string_view kBuildTime = API_BUILD_TIME;

}  // namespace apiserver
