/*
 * Runs a standby PostgreSQL through the scripts/pg commands. The constructor makes a scratch
 * folder, picks a port and calls Start; Stop and Start then reuse that folder and port, and the
 * destructor drops the replica.
 */
#include "tests/support/replica.hpp"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/service.hpp"

namespace testsupport {
namespace {

// Runs a command from the repository root (the tests' working directory)
// and returns its standard output; throws when it fails.
std::string run(const std::string& command) {
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose gives the wait status, so a non-zero exit and death by signal both throw.
    if (::pclose(p) != 0) throw std::runtime_error("failed: " + command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

Replica::Replica(const std::string& primary_dsn) : primary_port_(DsnValue(primary_dsn, "port")) {
    char dir[] = "/tmp/molvan-replica.XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    port_ = run("scripts/free-port");
    // The destructor does not run when a constructor throws, so the folder is removed here.
    try {
        Start();
    } catch (...) {
        (void)std::system(("rm -rf '" + dir_ + "'").c_str());
        throw;
    }
}

// drop-replica takes the data folder's path, so it runs before the folder is deleted.
Replica::~Replica() {
    (void)std::system(("scripts/pg drop-replica '" + dir_ + "/data' " + primary_port_).c_str());
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
}

void Replica::Start() {
    run("scripts/pg replica '" + dir_ + "/data' " + port_ + " " + primary_port_);
}

void Replica::Stop() { (void)std::system(("scripts/pg stop '" + dir_ + "/data'").c_str()); }

std::string Replica::Dsn(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + port_ + " user=postgres sslmode=disable dbname=" + dbname;
}

}  // namespace testsupport
