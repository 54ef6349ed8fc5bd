#pragma once
// The one shared record of the running server and its request-level helpers.
#include <functional>
#include <memory>

#include "cmd/molvan/common/config.hpp"
#include "cmd/molvan/common/helpers.hpp"
#include "internal/data/models.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "platform/http/handler.hpp"
#include "platform/pg/pg.hpp"

namespace common {

// Written before the server starts, read-only afterwards.
struct Application {
    common::Config Config;
    jsonlog::Logger* Logger = nullptr;
    data::Models Models;

    // Runs `fn` as a task of its own; a fault in it is logged, never fatal.
    void background(std::function<void()> fn) const;

    // Reads exactly one JSON value of at most 1 MiB from the body into `dst`,
    // refusing keys that no field of `dst` has.
    template <class T>
    platform::Status ReadJSON(platform::http::ResponseWriter& w, platform::http::Request& r,
                              T& dst) const {
        (void)w;
        return readJSON(
            r.body, [&dst](std::string_view body) { return platform::json::Decode(body, dst); });
    }

    // Logs an error bound to a request: its method and target.
    void LogError(const platform::http::Request& r, const platform::Error& err) const;

    // Counts requests, responses by status and handling time.
    platform::http::Handler Metrics(platform::http::Handler next) const;
    // Answers trusted cross-origin preflights and marks trusted origins.
    platform::http::Handler EnableCORS(platform::http::Handler next) const;
};

// Opens the pool with the configured limits and pings it within 5 seconds.
platform::Result<std::shared_ptr<platform::pg::Pool>> openDB(const Config& cfg);

}  // namespace common
