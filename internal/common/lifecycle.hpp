#pragma once
// Start-up and the server lifecycle, the same for both programs.
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/config.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "platform/http/handler.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/replica.hpp"

namespace common {

// One line through the standard line-logger's form on standard error:
// "2026/05/09 12:40:14 text".
void stderrLine(std::string_view text);

// Opens the pool with the configured limits and pings it within 5 seconds.
platform::Result<std::shared_ptr<platform::pg::Pool>> openDB(const Config& cfg);

// Publishes "version", "goroutines", "database" (of `pool`), "timestamp" and
// "memstats" in the process-metrics registry.
void publishProcessMetrics(std::string_view version, std::shared_ptr<platform::pg::Pool> pool);

// Start-up up to the program's own records: the logger on standard output,
// the masked DSN line on standard error, the pool (a failure is fatal) and
// the process metrics; with -db-replica-dsn also the replica's pool and its
// lag (not pinged: a replica that is down leaves its reads to the primary).
struct Started {
    jsonlog::Logger& Logger;
    std::shared_ptr<platform::pg::Pool> Pool;
    std::shared_ptr<platform::pg::Pool> ReplicaPool;       // null without a replica
    std::shared_ptr<platform::pg::ReplicaLag> ReplicaLag;  // null without a replica
};
Started start(const Config& cfg, std::string_view version);

// The end of start-up: serving until a clean stop (any failure is fatal),
// then closing the pools.
void run(const Config& cfg, const Started& started, platform::http::Handler handler);

// Runs the HTTP server on cfg.Port with `handler` until SIGINT or SIGTERM and
// a graceful stop within 5 seconds, background tasks included; success only
// after a clean stop. On failure a background task may still run: the caller
// ends the process without returning from main (PrintFatal).
platform::Status serve(const Config& cfg, jsonlog::Logger& logger, platform::http::Handler handler);

}  // namespace common
