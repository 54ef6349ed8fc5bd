// The sweeper of the sign-in counts: a window that has passed leaves a dead
// row behind, which nobody reads again unless its address tries once more.
#include <chrono>
#include <thread>

#include "cmd/molvan/app/application.hpp"

namespace app {

void Application::startSignInSweeper() const {
    background(
        [this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::minutes(1));
                if (auto removed = Models.SignInAttempts.DeleteExpired(); !removed) {
                    Logger->PrintError(removed.error());
                }
            }
        },
        common::Awaited::kNo);
}

}  // namespace app
