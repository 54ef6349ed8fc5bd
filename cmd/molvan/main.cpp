// molvan: the member platform's server. Start-up reads the settings, opens the
// database, publishes the process metrics, assembles the Application and
// serves until a termination signal.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/molvan/app/application.hpp"
#include "cmd/molvan/app/vote_store.hpp"
#include "cmd/molvan/parliament/cache.hpp"
#include "cmd/molvan/routes.hpp"
#include "cmd/molvan/watcher.hpp"
#include "cmd/molvan/web/web.hpp"
#include "internal/common/config.hpp"
#include "internal/common/lifecycle.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "seal-keys") {
        return app::SealKeysCommand(argc - 1, argv + 1);
    }
    common::CommandLine cmd = common::ParseCommandLine(argc, argv);
    if (cmd.show_version) {
        common::PrintVersion(common::kVersion, common::kBuildTime);
        return 0;
    }
    common::Config& cfg = cmd.config;
    if (cfg.WebDir.empty()) cfg.WebDir = web::FindWebDir();
    const common::Started started = common::start(cfg, common::kVersion);

    app::Application app;
    app.Config = cfg;
    app.Logger = &started.Logger;
    app.Models = data::NewModels(started.Pool);
    if (started.ReplicaPool) {
        app.ReplicaModels = data::NewModels(started.ReplicaPool);
        app.Replica = started.ReplicaLag;
    }
    app.Mailer = mailer::New(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                             cfg.SMTP.Sender, cfg.PublicURL);
    app.Parliament = parliament::NewClient(cfg.ParliamentURL);
    if (cfg.ParliamentCache.count() > 0) {
        app.ParliamentAnswers = std::make_shared<parliament::PageAnswers>(cfg.ParliamentCache);
    }
    if (auto st = app::ConfigureVoteStore(app); !st) started.Logger.PrintFatal(st.error());

    common::stderrLine("Hello, Sailor!");
    molvan::startParliamentWatcher(app);
    app.startSignInSweeper();

    common::run(app.Config, started, molvan::routes(app));
    // The watcher is not awaited and may be in the middle of a poll on `app`,
    // the pool and the logger: end without running their destructors, as a
    // fatal stop does. Log lines are written unbuffered.
    std::fflush(nullptr);
    std::_Exit(0);
}
