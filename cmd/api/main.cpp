// api: the older, API-only member server. Start-up as molvan's, without the
// parliament client and watcher, over its own schema.
#include <unistd.h>

#include "cmd/api/application.hpp"
#include "internal/common/lifecycle.hpp"

int main(int argc, char** argv) {
    common::CommandLine cmd =
        common::ParseCommandLine(argc, argv,
                                 {.env_default = "development",
                                  .smtp_sender_default = "Zelkora API <no-reply@api.zelkora.at>",
                                  .public_urls = false});
    if (cmd.show_version) {
        common::PrintVersion(apiserver::kVersion, apiserver::kBuildTime);
        return 0;
    }
    const common::Config& cfg = cmd.config;

    static jsonlog::FdSink stdout_sink(STDOUT_FILENO);
    static jsonlog::Logger logger(stdout_sink, jsonlog::LevelInfo);

    common::stderrLine(common::MaskDSN(cfg.DB.DSN));

    auto db = common::openDB(cfg);
    if (!db) logger.PrintFatal(db.error());
    std::shared_ptr<platform::pg::Pool> pool = std::move(*db);

    common::publishProcessMetrics(apiserver::kVersion, pool);

    static const apiserver::application app{
        .config = cfg,
        .logger = &logger,
        .models = apiserver::NewModels(pool),
        .mailer = mailer::New(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                              cfg.SMTP.Sender, "", apiserver::mailTemplates()),
    };

    common::stderrLine("Hello, Sailor!");

    if (auto st = common::serve(app.config, logger, app.routes()); !st) {
        logger.PrintFatal(st.error());
    }
    pool->Close();
    return 0;
}
