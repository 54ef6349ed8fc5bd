/*
 * Starts a child program with its output sent to files in a private temporary directory, then lets
 * a test signal it, wait for it and read what it printed. The constructor prepares arguments and
 * environment, forks and executes. Wait is the one place that collects the exit status; Running,
 * WaitForStdout and the destructor all go through it. Files rather than pipes mean that a child
 * with much output never blocks on a reader.
 */
#include "tests/e2e/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows the shell's convention for signals: a child killed by SIGKILL, signal 9, gives 128 + 9 =
// 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string BinaryPath(const std::string& name) {
    const char* dir = std::getenv("MOLVAN_BIN_DIR");
    if (dir == nullptr) throw std::runtime_error("MOLVAN_BIN_DIR is not set");
    return std::string(dir) + "/" + name;
}

Process::Process(const std::string& program_path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& cwd) {
    // Resolved here: a relative path would change meaning in another directory.
    char* resolved = realpath(program_path.c_str(), nullptr);
    // If the path cannot be resolved the original is kept; execve then fails in the child and the
    // test sees exit status 127.
    const std::string program = resolved != nullptr ? resolved : program_path;
    std::free(resolved);
    char tmpl[] = "/tmp/molvan-proc.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& entry : env) {
        // The inherited entry is removed first so that a name never appears twice. Comparing with
        // "NAME=" keeps "PATH" from also removing "PATHEXT=...". An entry without "=" stops after
        // the removal, which unsets the name.
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(environment, [&](const std::string& have) {
            return have.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (entry.find('=') != std::string::npos) environment.push_back(entry);
    }
    // These arrays only point into program, args and environment, so those strings must stay
    // unchanged until execve. All of it is built before fork because allocating memory in the
    // child of a threaded process can deadlock.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = dir_ + "/stdout";
    std::string err = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // The child gets a clean signal state whatever the test runner did.
        sigset_t none;
        sigemptyset(&none);
        // A blocked signal stays blocked across execve, so without this a child could miss the
        // SIGTERM that a test sends.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // _exit skips the exit handlers and stream buffers copied from the test runner. 126 means
        // the working directory could not be entered, 127 that the program could not be executed.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

Process::~Process() {
    if (Running()) {
        kill(pid_, SIGKILL);
        // Waiting after the kill reaps the child, so no zombie stays behind, and comes before its
        // output directory is removed.
        Wait(std::chrono::seconds(5));
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
}

void Process::Signal(int sig) const { kill(pid_, sig); }

// Polls every 10 ms without blocking. A process can be reaped only once, so the status is kept in
// status_ and later calls return it at once. A timeout of zero still checks once, which is what
// Running uses.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return readFile(dir_ + "/stderr"); }

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (Stdout().find(text) != std::string::npos) return true;
        // Reads the file once more after the exit, because the child may have printed the text
        // between the first read and its end.
        if (!Running()) return Stdout().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace e2e
