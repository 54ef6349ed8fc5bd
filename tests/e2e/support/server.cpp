/*
 * Gives end-to-end tests a migrated PostgreSQL database of their own and a server process
 * answering on 127.0.0.1. A ScratchDatabase comes first, because a Server is started with its DSN,
 * and it should outlive that Server. All SQL goes through one helper that opens a new connection
 * per call, so no session state carries over between queries. Failed steps in the constructors
 * surface as std::runtime_error.
 */
#include "tests/e2e/support/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/e2e/support/http_client.hpp"
#include "tests/support/service.hpp"

namespace e2e {

namespace {

std::string adminDsn() {
    const char* dsn = std::getenv("MOLVAN_TEST_PG_DSN");
    // An empty value counts as unset: libpq would fill in its defaults and might reach some other
    // server.
    if (dsn == nullptr || *dsn == '\0') throw std::runtime_error("MOLVAN_TEST_PG_DSN is not set");
    return dsn;
}

// Every end-to-end program needs the database: without it none of its tests runs.
class RequireDatabase : public ::testing::Environment {
  public:
    void SetUp() override { (void)testsupport::RequireService("MOLVAN_TEST_PG_DSN"); }
};
// Registered during static initialisation, before main runs the tests; googletest owns the object
// and deletes it.
const auto* const kRequireDatabase = ::testing::AddGlobalTestEnvironment(new RequireDatabase);

std::string exec(const std::string& dsn, const std::string& sql) {
    PGconn* conn = PQconnectdb(dsn.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + msg);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    auto status = PQresultStatus(res);
    std::string value;
    // Value and message are copied out here because PQclear and PQfinish free the memory they
    // point into. A command without rows leaves the value empty.
    if (status == PGRES_TUPLES_OK && PQntuples(res) > 0) value = PQgetvalue(res, 0, 0);
    std::string msg = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        throw std::runtime_error("sql: " + msg);
    }
    return value;
}

}  // namespace

ScratchDatabase::ScratchDatabase(const std::string& migrations) : admin_dsn_(adminDsn()) {
    static std::atomic<int> counter{0};
    // The process id keeps concurrent test programs apart and the counter the databases within
    // one: process 4711 makes e2e_4711_0, then e2e_4711_1.
    name_ = "e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // Two calls, since PQexec runs several statements of one string in a transaction, where DROP
    // and CREATE DATABASE are not allowed.
    exec(admin_dsn_, "DROP DATABASE IF EXISTS " + name_);
    exec(admin_dsn_, "CREATE DATABASE " + name_);
    dsn_ = admin_dsn_ + " dbname=" + name_;  // a later keyword overrides an earlier one
    std::string cmd = "scripts/migrate '" + dsn_ + "' '" + migrations + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("migrations failed: " + cmd);
}

// FORCE ends sessions that are still connected, which would make a plain DROP fail. Nothing may be
// thrown out of a destructor, so a failed drop is swallowed.
ScratchDatabase::~ScratchDatabase() {
    try {
        exec(admin_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

std::string ScratchDatabase::Query(const std::string& sql) const { return exec(dsn_, sql); }

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks an unused one; getsockname then reads the
    // choice back.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

Server::Server(const std::string& dsn, const std::vector<std::string>& extra,
               const std::vector<std::string>& env, const std::string& program,
               const std::string& cwd, int port)
    : port_(port != 0 ? port : FreePort()) {
    std::vector<std::string> args{"-port", std::to_string(port_), "-db-dsn", dsn};
    if (program == "molvan") args.insert(args.end(), {"-env", "development"});
    args.insert(args.end(), extra.begin(), extra.end());
    // molvan's vote watcher polls at start: unless a test chooses otherwise,
    // it meets the stand-in's empty lists and stays silent.
    if (program == "molvan" && std::find_if(extra.begin(), extra.end(), [](const std::string& a) {
                                   return a.find("parlament-url") != std::string::npos;
                               }) == extra.end()) {
        const char* standin = std::getenv("MOLVAN_TEST_PARLIAMENT_URL");
        args.push_back("-parlament-url");
        args.push_back(standin != nullptr && *standin != '\0' ? std::string(standin) + "/k/quiet"
                                                              : "http://127.0.0.1:9");
    }
    process_ = std::make_unique<Process>(BinaryPath(program), args, env, cwd);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // Checked first, so that a program that stops at start fails the test at once with its
        // output, not after 20 seconds.
        if (!process_->Running()) {
            throw std::runtime_error(program + " exited early: " + process_->Stdout() +
                                     process_->Stderr());
        }
        // Any status but 0 ends the wait, so even an error answer counts as serving.
        if (Get(Url("/v1/healthcheck")).status != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Throwing here still destroys process_, whose destructor kills the child.
    throw std::runtime_error(program + " did not start: " + process_->Stdout());
}

std::string Server::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace e2e
