#pragma once
// The seal key of the issues' private keys (-key-seal-file): loaded and
// checked at start-up, and `molvan seal-keys`, which seals the keys already
// stored.
#include "platform/base/error.hpp"

namespace common {

struct Application;

// Reads -key-seal-file (when set) into the models and checks that the stored
// sealed keys open with it: an error names what is wrong, for a fatal stop.
platform::Status UseSealKey(Application& app);

// `molvan seal-keys [settings]`: seals every issue key still stored as PEM
// text under -key-seal-file, in one transaction. The process's exit status.
int SealKeysCommand(int argc, char** argv);

}  // namespace common
