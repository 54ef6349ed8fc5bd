#pragma once
// The parliament vote watcher: mails every activated member once about each
// newly voted document of the National Council.
#include <chrono>

#include "cmd/molvan/app/application.hpp"

namespace molvan {

// Starts the watcher as a task of its own and returns at once: one poll at
// once, then one per -watcher-interval, never two at a time. A fault ends the watcher
// (logged), nothing else.
void startParliamentWatcher(const app::Application& app);

// One poll: the documents voted on since yesterday, the ones not yet in the
// ledger mailed to every activated member, then recorded. Failures are logged.
void pollParliamentVotes(const app::Application& app);

// The watcher's loop, for the task and for tests; returns only by a fault.
void runParliamentWatcher(const app::Application& app,
                          std::chrono::steady_clock::duration interval);

}  // namespace molvan
