// molvan: the member platform's server. Start-up reads the settings, opens the
// database, publishes the process metrics, assembles the Application and
// serves until a termination signal.
#include <unistd.h>

#include "cmd/molvan/common/application.hpp"
#include "cmd/molvan/routes.hpp"
#include "cmd/molvan/watcher.hpp"
#include "internal/common/config.hpp"
#include "internal/common/lifecycle.hpp"
#include "internal/jsonlog/jsonlog.hpp"

int main(int argc, char** argv) {
    common::CommandLine cmd = common::ParseCommandLine(argc, argv);
    if (cmd.show_version) {
        common::PrintVersion(common::kVersion, common::kBuildTime);
        return 0;
    }
    const common::Config& cfg = cmd.config;

    static jsonlog::FdSink stdout_sink(STDOUT_FILENO);
    static jsonlog::Logger logger(stdout_sink, jsonlog::LevelInfo);

    common::stderrLine(common::MaskDSN(cfg.DB.DSN));

    auto db = common::openDB(cfg);
    if (!db) logger.PrintFatal(db.error());
    std::shared_ptr<platform::pg::Pool> pool = std::move(*db);

    common::publishProcessMetrics(common::kVersion, pool);

    common::Application app;
    app.Config = cfg;
    app.Logger = &logger;
    app.Models = data::NewModels(pool);
    app.Mailer = mailer::New(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                             cfg.SMTP.Sender, cfg.PublicURL);
    app.Parlament = parlament::NewClient(cfg.ParlamentURL);

    common::stderrLine("Hello, Sailor!");
    molvan::startParlWatcher(app);

    if (auto st = common::serve(app.Config, logger, molvan::routes(app)); !st) {
        logger.PrintFatal(st.error());
    }
    pool->Close();
    return 0;
}
