// molvan: the member platform's server. Start-up reads the settings, opens the
// database, publishes the process metrics, assembles the Application and
// serves until a termination signal.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "cmd/molvan/common/application.hpp"
#include "cmd/molvan/common/config.hpp"
#include "cmd/molvan/serve.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "platform/expvar/expvar.hpp"

namespace {

// The standard line-logger's form: "2026/05/09 12:40:14 text".
void stderrLine(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " " + text + "\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
}

// Threads alive in the process: I/O threads, handler workers and background tasks.
int64_t liveThreads() {
    int64_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

std::string memstats() {
    struct mallinfo2 mi = mallinfo2();
    long page = sysconf(_SC_PAGESIZE);
    long long vm = 0, rss = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &vm, &rss) != 2) vm = rss = 0;
        std::fclose(f);
    }
    return "{\"HeapAlloc\":" + std::to_string(mi.uordblks + mi.hblkhd) +
           ",\"HeapIdle\":" + std::to_string(mi.fordblks) +
           ",\"HeapSys\":" + std::to_string(mi.arena + mi.hblkhd) +
           ",\"RSS\":" + std::to_string(rss * page) + ",\"VMS\":" + std::to_string(vm * page) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    common::CommandLine cmd = common::ParseCommandLine(argc, argv);
    if (cmd.show_version) {
        std::printf("Version:\t%.*s\nBuild time:\t%.*s\n",
                    static_cast<int>(common::kVersion.size()), common::kVersion.data(),
                    static_cast<int>(common::kBuildTime.size()), common::kBuildTime.data());
        return 0;
    }
    const common::Config& cfg = cmd.config;

    static jsonlog::FdSink stdout_sink(STDOUT_FILENO);
    static jsonlog::Logger logger(stdout_sink, jsonlog::LevelInfo);

    stderrLine(common::MaskDSN(cfg.DB.DSN));

    auto db = common::openDB(cfg);
    if (!db) logger.PrintFatal(db.error());
    std::shared_ptr<platform::pg::Pool> pool = std::move(*db);

    namespace ev = platform::expvar;
    ev::NewText("version")->Set(std::string(common::kVersion));
    ev::Publish("goroutines",
                std::make_shared<ev::Func>([] { return std::to_string(liveThreads()); }));
    ev::Publish("database", std::make_shared<ev::Func>([pool] {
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

    common::Application app;
    app.Config = cfg;
    app.Logger = &logger;
    app.Models = data::NewModels(pool);
    app.Mailer = mailer::New(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                             cfg.SMTP.Sender, cfg.PublicURL);

    stderrLine("Hello, Sailor!");

    if (auto st = molvan::serve(app); !st) logger.PrintFatal(st.error());
    pool->Close();
    return 0;
}
