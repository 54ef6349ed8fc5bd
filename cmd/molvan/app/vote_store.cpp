/*
 * Applies the vote settings to the models at start-up and implements the command that seals stored
 * issue keys. Both paths load the key through readSealKey and run CheckSealedKeys, so a key file
 * that does not fit the sealed keys stops them early. At start-up the issue and blind-sign models
 * share one key object.
 */
#include "cmd/molvan/app/vote_store.hpp"

#include <cstdio>
#include <memory>

#include "cmd/molvan/app/application.hpp"
#include "internal/common/lifecycle.hpp"
#include "internal/crypto/seal.hpp"

namespace app {

namespace {

// No file configured is not an error: the result is then a null pointer, which callers must
// expect.
platform::Result<std::shared_ptr<const crypto::SealKey>> readSealKey(const common::Config& cfg) {
    if (cfg.KeySealFile.empty()) return std::shared_ptr<const crypto::SealKey>();
    auto key = crypto::SealKey::ReadFile(cfg.KeySealFile);
    if (!key) return key.error();
    return std::make_shared<const crypto::SealKey>(std::move(*key));
}

}  // namespace

platform::Status ConfigureVoteStore(Application& app) {
    app.Models.BlindSigns.Unlinkable = app.Config.UnlinkableVotes;
    app.Models.Votes.Unlinkable = app.Config.UnlinkableVotes;
    auto key = readSealKey(app.Config);
    if (!key) return key.error();
    app.Models.Issues.Seal = *key;
    app.Models.BlindSigns.Seal = *key;
    return app.Models.Issues.CheckSealedKeys();
}

int SealKeysCommand(int argc, char** argv) {
    const common::CommandLine cmd = common::ParseCommandLine(argc, argv);
    // Exit status 2 means a missing setting, 1 a failed step. Tested here because readSealKey
    // would accept the empty path and return no key.
    if (cmd.config.KeySealFile.empty()) {
        std::fprintf(stderr, "seal-keys: -key-seal-file is required\n");
        return 2;
    }
    auto key = readSealKey(cmd.config);
    if (!key) {
        std::fprintf(stderr, "seal-keys: %s\n", key.error().Message().c_str());
        return 1;
    }
    auto pool = common::openDB(cmd.config);
    if (!pool) {
        std::fprintf(stderr, "seal-keys: %s\n", pool.error().Message().c_str());
        return 1;
    }
    data::IssueModel issues{*pool, *key};
    // Keys sealed earlier must open with this file too: one file for all.
    if (auto st = issues.CheckSealedKeys(); !st) {
        std::fprintf(stderr, "seal-keys: %s\n", st.error().Message().c_str());
        return 1;
    }
    auto sealed = issues.SealStoredKeys();
    (*pool)->Close();
    if (!sealed) {
        std::fprintf(stderr, "seal-keys: %s (nothing was changed)\n",
                     sealed.error().Message().c_str());
        return 1;
    }
    std::printf("sealed %lld issue keys\n", static_cast<long long>(*sealed));
    return 0;
}

}  // namespace app
