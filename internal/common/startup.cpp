/*
 * Brings the process up and takes it down again. start builds the logger, opens the primary pool
 * and, if configured, the replica's, and publishes metrics that read those pools; the Started it
 * returns is what run needs to serve requests and close the pools afterwards. Metrics go to two
 * registries, expvar and Prometheus, as callbacks that share ownership of the pool or lag object
 * they read.
 */
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "internal/common/lifecycle.hpp"
#include "platform/base/duration.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/prom/prom.hpp"

namespace common {

namespace {

// Threads alive in the process: I/O threads, handler workers and background tasks.
int64_t liveThreads() {
    // Linux keeps one directory per thread here; the names "." and ".." are skipped. If the
    // directory cannot be opened the count is 0.
    int64_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Builds a JSON object by hand from glibc's allocator figures and the kernel's page counts, all
// converted to bytes.
std::string memstats() {
    struct mallinfo2 mi = mallinfo2();
    long page = sysconf(_SC_PAGESIZE);
    long long vm = 0, rss = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The first two fields are total and resident size in pages: 2560 pages of 4096 bytes give
        // 10485760. A short read zeroes both, so no half-read pair is shown.
        if (std::fscanf(f, "%lld %lld", &vm, &rss) != 2) vm = rss = 0;
        std::fclose(f);
    }
    // Blocks that malloc maps directly are counted in hblkhd and not in uordblks or arena. They
    // must be added, or the large blocks above serve's mmap threshold would be missing.
    return "{\"HeapAlloc\":" + std::to_string(mi.uordblks + mi.hblkhd) +
           ",\"HeapIdle\":" + std::to_string(mi.fordblks) +
           ",\"HeapSys\":" + std::to_string(mi.arena + mi.hblkhd) +
           ",\"RSS\":" + std::to_string(rss * page) + ",\"VMS\":" + std::to_string(vm * page) + "}";
}

// Standard output, queued: a stalled pipe costs log lines, never a stalled
// event loop. The lines it refused are counted in log_lines_dropped, which
// /debug/vars shows once there is one.
class CountedStdout final : public jsonlog::Sink {
  public:
    platform::Result<size_t> Write(std::string_view bytes) override {
        auto written = jsonlog::Stdout().Write(bytes);
        if (!written) {
            // A function-local static registers the counter once, at the first refused write, even
            // when several threads get here together.
            static const auto dropped = platform::expvar::NewInt("log_lines_dropped");
            dropped->Add(1);
        }
        return written;
    }
    void Flush(std::chrono::milliseconds timeout) override { jsonlog::Stdout().Flush(timeout); }
};

// Both callbacks share ownership of lag, so it lives as long as they do. The second one moves the
// parameter away and must stay its last use.
void publishReplicaMetrics(std::shared_ptr<platform::pg::ReplicaLag> lag) {
    namespace prom = platform::prom;
    prom::Registry& r = prom::Default();
    r.Computed("molvan_db_replica_fresh",
               "1 while the read replica is close enough behind to serve its reads",
               [lag] { return lag->Fresh() ? 1.0 : 0.0; });
    r.Computed("molvan_db_replica_lag_seconds",
               "The read replica's last measured lag (-1: it could not be asked)",
               [lag = std::move(lag)] {
                   // Lag is read once, so the sign test and the reported value agree; 1500 ms is
                   // reported as 1.5, any negative value as -1.
                   const auto l = lag->Lag();
                   return l.count() < 0 ? -1.0 : std::chrono::duration<double>(l).count();
               });
}

}  // namespace

// Writes a line stamped with local time straight to standard error, without the logger, so it also
// works before one is in use. The line is assembled first and goes out in a single write; a
// failure is ignored.
void stderrLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " ";
    line.append(text);
    line.push_back('\n');
    [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
}

namespace {

// A pool with the configured limits, for the primary or the replica.
platform::Result<std::shared_ptr<platform::pg::Pool>> openPool(const Config& cfg,
                                                               const std::string& dsn) {
    namespace pg = platform::pg;
    // No ping is sent here: openDB adds one for the primary, while start uses the replica's pool
    // without it.
    auto pool = pg::Pool::Open(dsn, {.prepared_statements = cfg.DB.PreparedStatements});
    if (!pool) return pool.error();
    (*pool)->SetMaxOpenConns(static_cast<int>(cfg.DB.MaxOpenConns));
    (*pool)->SetMaxIdleConns(static_cast<int>(cfg.DB.MaxIdleConns));
    // The idle time is configured as text, so a malformed duration fails the opening, and the new
    // pool is dropped with its last shared_ptr.
    auto idle = platform::ParseDuration(cfg.DB.MaxIdleTime);
    if (!idle) return idle.error();
    (*pool)->SetConnMaxIdleTime(*idle);
    return pool;
}

}  // namespace

platform::Result<std::shared_ptr<platform::pg::Pool>> openDB(const Config& cfg) {
    namespace pg = platform::pg;
    auto pool = openPool(cfg, cfg.DB.DSN);
    if (!pool) return pool.error();
    // The 5-second deadline makes an unreachable database fail the start instead of hanging it.
    if (auto st = (*pool)->Ping(pg::Deadline::After(std::chrono::seconds(5))); !st) {
        return st.error();
    }
    return pool;
}

void publishProcessMetrics(std::string_view version, std::shared_ptr<platform::pg::Pool> pool) {
    namespace ev = platform::expvar;
    ev::NewText("version")->Set(std::string(version));
    // Despite the key, the value is the number of live threads.
    ev::Publish("goroutines",
                std::make_shared<ev::Func>([] { return std::to_string(liveThreads()); }));
    namespace prom = platform::prom;
    prom::Registry& r = prom::Default();
    prom::RegisterProcessMetrics(r);
    // Takes a function that picks one field and returns a callback that fetches fresh statistics
    // and applies it. Each callback takes its own snapshot, so the figures of one scrape may
    // differ slightly in time.
    auto stat = [pool](auto field) { return [pool, field] { return field(pool->stats()); }; };
    r.Computed("molvan_db_connections_max", "The pool's limit of open connections (0: none)",
               stat([](const platform::pg::Stats& s) { return double(s.MaxOpenConnections); }));
    r.Computed("molvan_db_connections_open", "Open database connections",
               stat([](const platform::pg::Stats& s) { return double(s.OpenConnections); }));
    r.Computed("molvan_db_connections_in_use", "Database connections in use",
               stat([](const platform::pg::Stats& s) { return double(s.InUse); }));
    r.Computed("molvan_db_connections_idle", "Idle database connections",
               stat([](const platform::pg::Stats& s) { return double(s.Idle); }));
    // The two running totals pass a final true; the current values above leave it out.
    r.Computed("molvan_db_waits_total", "Times a caller waited for a free database connection",
               stat([](const platform::pg::Stats& s) { return double(s.WaitCount); }), true);
    r.Computed("molvan_db_wait_seconds_total", "Total time callers waited for a connection",
               stat([](const platform::pg::Stats& s) {
                   return std::chrono::duration<double>(s.WaitDuration).count();
               }),
               true);
    // One snapshot serves all fields here, so they belong together. WaitDuration is the raw tick
    // count, not the seconds given to Prometheus. The pool is moved, so this must remain its last
    // use.
    ev::Publish("database", std::make_shared<ev::Func>([pool = std::move(pool)] {
                    auto s = pool->stats();
                    return "{\"MaxOpenConnections\":" + std::to_string(s.MaxOpenConnections) +
                           ",\"OpenConnections\":" + std::to_string(s.OpenConnections) +
                           ",\"InUse\":" + std::to_string(s.InUse) +
                           ",\"Idle\":" + std::to_string(s.Idle) +
                           ",\"WaitCount\":" + std::to_string(s.WaitCount) +
                           ",\"WaitDuration\":" + std::to_string(s.WaitDuration.count()) +
                           ",\"MaxIdleClosed\":" + std::to_string(s.MaxIdleClosed) +
                           ",\"MaxIdleTimeClosed\":" + std::to_string(s.MaxIdleTimeClosed) +
                           ",\"MaxLifetimeClosed\":" + std::to_string(s.MaxLifetimeClosed) + "}";
                }));
    ev::Publish("timestamp",
                std::make_shared<ev::Func>([] { return std::to_string(std::time(nullptr)); }));
    ev::Publish("memstats", std::make_shared<ev::Func>(memstats));
}

Started start(const Config& cfg, std::string_view version) {
    // Started refers to the logger, so logger and sink are static and outlive this call. The sink
    // comes first because the logger writes to it.
    static CountedStdout stdout_sink;
    static jsonlog::Logger logger(stdout_sink, jsonlog::LevelInfo);

    // Printed before connecting, so the database being tried is known even if opening it fails.
    stderrLine(MaskDSN(cfg.DB.DSN));
    auto pool = openDB(cfg);
    // PrintFatal must not return, as the next line dereferences the pool; the replica's check
    // below relies on the same.
    if (!pool) logger.PrintFatal(pool.error());
    // Has to come before the pool is moved into started.
    publishProcessMetrics(version, *pool);
    Started started{logger, std::move(*pool)};
    // Without a replica DSN, ReplicaPool and ReplicaLag stay unset, and run checks for that before
    // closing.
    if (!cfg.DB.ReplicaDSN.empty()) {
        auto replica = openPool(cfg, cfg.DB.ReplicaDSN);
        if (!replica) logger.PrintFatal(replica.error());
        started.ReplicaPool = std::move(*replica);
        started.ReplicaLag = std::make_shared<platform::pg::ReplicaLag>(
            started.Pool, started.ReplicaPool,
            platform::pg::ReplicaLag::Settings{.max_lag = cfg.DB.ReplicaMaxLag});
        publishReplicaMetrics(started.ReplicaLag);
    }
    return started;
}

void run(const Config& cfg, const Started& started, platform::http::Handler handler) {
    // Blocks until the server has shut down; an error, including a missed shutdown deadline, is
    // fatal.
    if (auto st = serve(cfg, started.Logger, std::move(handler)); !st) {
        started.Logger.PrintFatal(st.error());
    }
    // The pools are closed only once serving has ended. The close is explicit because the
    // published callbacks also hold the pool, so dropping started would not destroy it.
    started.Pool->Close();
    if (started.ReplicaPool) started.ReplicaPool->Close();
}

}  // namespace common
