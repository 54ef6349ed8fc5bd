#pragma once
// The vote store's settings: the seal key of the issues' private keys
// (-key-seal-file), loaded and checked at start-up, and -unlinkable-votes;
// and `molvan seal-keys`, which seals the keys already stored.
#include "platform/base/error.hpp"

namespace app {

struct Application;

// Hands -unlinkable-votes and the key of -key-seal-file (when set) to the
// models and checks that the stored sealed keys open with it: an error names
// what is wrong, for a fatal stop.
platform::Status ConfigureVoteStore(Application& app);

// `molvan seal-keys [settings]`: seals every issue key still stored as PEM
// text under -key-seal-file, in one transaction. The process's exit status.
int SealKeysCommand(int argc, char** argv);

}  // namespace app
