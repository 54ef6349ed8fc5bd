#include "cmd/molvan/common/application.hpp"

#include <exception>
#include <thread>

#include "platform/base/duration.hpp"

namespace common {

void Application::background(std::function<void()> fn) const {
    std::thread([this, fn = std::move(fn)] {
        if (platform::Error fault = catchFault(fn)) Logger->PrintError(fault);
    }).detach();
}

void Application::LogError(const platform::http::Request& r, const platform::Error& err) const {
    Logger->PrintError(err, {{"request_method", r.method}, {"request_url", r.target}});
}

platform::Result<std::shared_ptr<platform::pg::Pool>> openDB(const Config& cfg) {
    namespace pg = platform::pg;
    auto pool = pg::Pool::Open(cfg.DB.DSN);
    if (!pool) return pool.error();
    (*pool)->SetMaxOpenConns(static_cast<int>(cfg.DB.MaxOpenConns));
    (*pool)->SetMaxIdleConns(static_cast<int>(cfg.DB.MaxIdleConns));
    auto idle = platform::ParseDuration(cfg.DB.MaxIdleTime);
    if (!idle) return idle.error();
    (*pool)->SetConnMaxIdleTime(*idle);
    if (auto st = (*pool)->Ping(pg::Deadline::After(std::chrono::seconds(5))); !st) {
        return st.error();
    }
    return pool;
}

}  // namespace common
