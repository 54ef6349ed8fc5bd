#include "cmd/molvan/common/application.hpp"

namespace common {

void Application::LogError(const platform::http::Request& r, const platform::Error& err) const {
    Logger->PrintError(err, {{"request_method", r.method}, {"request_url", r.target}});
}

}  // namespace common
