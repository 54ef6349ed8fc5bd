// api: the older, API-only member server. Start-up as molvan's, without the
// parliament client and watcher, over its own schema.
#include "cmd/api/application.hpp"
#include "internal/common/lifecycle.hpp"

int main(int argc, char** argv) {
    common::CommandLine cmd =
        common::ParseCommandLine(argc, argv,
                                 {.env_default = "development",
                                  .smtp_sender_default = "Zelkora API <no-reply@api.zelkora.at>",
                                  .public_urls = false,
                                  .vote_pages = false,
                                  .login_throttle = false,
                                  .read_replica = false});
    // Answered before common::start, so printing the version does not depend on a successful
    // start-up.
    if (cmd.show_version) {
        common::PrintVersion(apiserver::kVersion, apiserver::kBuildTime);
        return 0;
    }
    const common::Config& cfg = cmd.config;
    const common::Started started = common::start(cfg, apiserver::kVersion);

    // The handlers built by routes() keep a pointer to this object, so it must stay in place while
    // they run. The member answers is left to its default initialiser, which dereferences logger;
    // logger therefore has to be set here and declared before answers.
    static const apiserver::Application app{
        .config = cfg,
        .logger = &started.Logger,
        .models = apiserver::NewModels(started.Pool),
        .mailer = mailer::New(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username, cfg.SMTP.Password,
                              cfg.SMTP.Sender, "", apiserver::mailTemplates()),
    };

    common::stderrLine("Hello, Sailor!");
    common::run(app.config, started, app.routes());
    return 0;
}
