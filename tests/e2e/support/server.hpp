#pragma once
// Fixtures for end-to-end tests: a scratch database with the schema applied,
// and a running molvan process on a free loopback port.
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/process.hpp"

namespace e2e {

// A database of its own on the test server (MOLVAN_TEST_PG_DSN), migrated
// with the repository's migrations, dropped when the object goes.
class ScratchDatabase {
  public:
    explicit ScratchDatabase(const std::string& migrations = "migrations/molvan");
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    [[nodiscard]] const std::string& Dsn() const { return dsn_; }
    // Runs SQL and returns the first column of the first row ("" when none).
    std::string Query(const std::string& sql) const;

  private:
    std::string admin_dsn_;
    std::string name_;
    std::string dsn_;
};

int FreePort();

// molvan (or `program`) started with `-port <free> -db-dsn <dsn>` plus
// `extra` settings, molvan also with `-env development` (api's default); the
// constructor waits until it serves. A non-empty `cwd` is its working directory;
// a non-zero `port` is used instead of a free one (a restart on the same port).
class Server {
  public:
    Server(const std::string& dsn, const std::vector<std::string>& extra = {},
           const std::vector<std::string>& env = {}, const std::string& program = "molvan",
           const std::string& cwd = "", int port = 0);
    [[nodiscard]] std::string Url(const std::string& path) const;
    [[nodiscard]] int Port() const { return port_; }
    Process& Proc() { return *process_; }

  private:
    int port_;
    std::unique_ptr<Process> process_;
};

}  // namespace e2e
