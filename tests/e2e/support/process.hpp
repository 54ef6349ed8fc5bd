#pragma once
// Runs a program of the project as a child process for end-to-end tests, with
// its standard output and error captured to files.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class Process {
  public:
    // Starts `program` with `args`; `env` entries ("NAME=value") are added to
    // (or replace those of) the test's environment. Unset names with "NAME".
    // A non-empty `cwd` is the child's working directory.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}, const std::string& cwd = "");
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Signal(int sig) const;
    [[nodiscard]] pid_t Pid() const { return pid_; }
    // Exit status, or nullopt when it is still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    [[nodiscard]] bool Running();

    [[nodiscard]] std::string Stdout() const;
    [[nodiscard]] std::string Stderr() const;
    // Waits until standard output contains `text`; false on timeout or exit.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_;
};

// The repository's build of a program: "<build>/bin/<name>".
std::string BinaryPath(const std::string& name);

}  // namespace e2e
