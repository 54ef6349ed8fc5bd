// molvan behind Debian's PgBouncer in transaction mode, with far fewer server
// connections than concurrent requests: sign-in, the issue list, the vote
// flow and the ballot box all answer correctly. PgBouncer gives each
// transaction whichever server session is free, so a named prepared statement
// would meet sessions that never saw it; -db-prepared-statements=false sends
// none.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Puts the pooler between the server and a scratch PostgreSQL database, then drives the server
// from many threads at once. The fixture builds a chain in which each link needs the one before:
// the database, the pooler that forwards to its host and port, and the server, whose DSN names the
// pooler. The test's own queries go through db_ straight to PostgreSQL, so they take none of the
// pooled sessions. Worker threads collect their failures in one guarded list, and the totals are
// checked after all threads have joined.
constexpr int kServerConnections = 2;
// Twelve clients for each server session. Keep it a multiple of 3, since the test expects exactly
// kClients / 3 votes for "no".
constexpr int kClients = 24;
const std::string kPassword = "pa55word-long";

// PgBouncer on a free loopback port in front of the test PostgreSQL, in
// transaction mode with kServerConnections server sessions for the database.
class Bouncer {
  public:
    // Returns only once the pooler answers, so a constructed Bouncer can be used at once; after 10
    // seconds without an answer it throws with the process's stderr.
    explicit Bouncer(const std::string& upstream_dsn) : port_(FreePort()) {
        const std::string program = "/usr/sbin/pgbouncer";
        if (access(program.c_str(), X_OK) != 0) {
            throw std::runtime_error("pgbouncer is missing: scripts/install-deps test");
        }
        // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/molvan-pgbouncer.XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        // mkdtemp creates the directory with mode 0700, which another user could not enter.
        chmod(dir, 0755);  // PgBouncer refuses root and runs as postgres then
        // With auth_type trust no password is checked, but the user name must still be listed in
        // this file.
        std::ofstream(dir_ + "/users.txt") << "\"postgres\" \"\"\n";
        std::ofstream ini(dir_ + "/pgbouncer.ini");
        // The "*" entry forwards any database name, so one pooler serves both the readiness ping
        // to "postgres" and the scratch database.
        ini << "[databases]\n* = host=" << testsupport::DsnValue(upstream_dsn, "host")
            << " port=" << testsupport::DsnValue(upstream_dsn, "port") << "\n"
            << "[pgbouncer]\n"
            << "listen_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
            << "unix_socket_dir =\n"
            << "auth_type = trust\nauth_file = " << dir_ << "/users.txt\n"
            << "pool_mode = transaction\n"
            << "default_pool_size = " << kServerConnections << "\n"
            << "max_db_connections = " << kServerConnections << "\n"
            << "max_client_conn = 500\n"
            // libpq's "options" carries the session settings; PgBouncer
            // cannot hand them on, the database's defaults apply instead.
            << "ignore_startup_parameters = options\n";
        if (geteuid() == 0) ini << "user = postgres\n";
        // Closing flushes the buffered text; without it the process could start and read an empty
        // or partial configuration.
        ini.close();
        process_ =
            std::make_unique<Process>(program, std::vector<std::string>{dir_ + "/pgbouncer.ini"});
        // Polls every 50 ms. The ping names the database "postgres", so it uses up no session of
        // the scratch database, whose limit is counted per database.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until;) {
            if (PQping(Dsn("postgres").c_str()) == PQPING_OK) return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("pgbouncer did not start: " + process_->Stderr());
    }
    // The process goes before its files, and both files before the directory, because rmdir
    // removes only an empty one.
    ~Bouncer() {
        process_.reset();
        std::remove((dir_ + "/users.txt").c_str());
        std::remove((dir_ + "/pgbouncer.ini").c_str());
        rmdir(dir_.c_str());
    }
    Bouncer(const Bouncer&) = delete;
    Bouncer& operator=(const Bouncer&) = delete;

    // Any database name works here because of the "*" entry in the configuration.
    [[nodiscard]] std::string Dsn(const std::string& dbname) const {
        return "host=127.0.0.1 port=" + std::to_string(port_) +
               " user=postgres sslmode=disable dbname=" + dbname;
    }

  private:
    int port_;
    std::string dir_;
    std::unique_ptr<Process> process_;
};

class PgBouncerTest : public ::testing::Test {
  protected:
    // Bouncer takes only host and port from the database's DSN, so the database name is handed on
    // separately. The limiter is off because all clients share one source address and would
    // otherwise be refused with 429.
    void SetUp() override {
        db_ = std::make_unique<ScratchDatabase>();
        bouncer_ = std::make_unique<Bouncer>(db_->Dsn());
        server_ = std::make_unique<Server>(
            bouncer_->Dsn(testsupport::DsnValue(db_->Dsn(), "dbname")),
            std::vector<std::string>{"-db-prepared-statements=false", "-limiter-enabled=false"});
    }

    HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "") const {
        return Fetch(ApiRequest(method, server_->Url(path), token, body));
    }

    // Members are destroyed in reverse order: the server first, then the pooler, and the database
    // last, when neither is using it.
    std::unique_ptr<ScratchDatabase> db_;
    std::unique_ptr<Bouncer> bouncer_;
    std::unique_ptr<Server> server_;
};

TEST_F(PgBouncerTest, VotesSignInsAndIssueListsFromMoreClientsThanServerSessions) {
    const Member admin = SeedMembers(*db_, 1, "admin")[0];
    const std::vector<Member> voters = SeedMembers(*db_, kClients, "viewer");
    // One bcrypt hash for everyone: sign-ins check a real password.
    auto reg = Fetch(ApiRequest("POST", server_->Url("/v1/users"), "",
                                RegistrationJSON("pw@e2e.test", kPassword)));
    ASSERT_EQ(reg.status, 201) << reg.body;
    // Copies that one hash to all identities, so the seeded voters can sign in with kPassword
    // without a registration each.
    db_->Query(
        "UPDATE user_identities SET password = (SELECT i.password FROM user_identities i "
        "JOIN users u ON u.id = i.user_id WHERE u.email = 'pw@e2e.test')");

    auto created = call("POST", "/v1/issues", admin.token,
                        R"({"title":"Bouncer","description":"through the pooler",)"
                        R"("start_time":"2026-01-01T00:00:00Z",)"
                        R"("end_time":"2026-02-01T00:00:00Z","options":["yes","no"]})");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto issue = bj::parse(created.body);
    const std::int64_t issue_id = issue.at("issue").at("id").as_int64();
    // Relies on the answer listing the options in the order they were sent: "yes" first, then
    // "no".
    const std::int64_t yes = issue.at("options").at(0).at("id").as_int64();
    const std::int64_t no = issue.at("options").at(1).at("id").as_int64();

    std::mutex mu;
    std::vector<std::string> failures;
    // Returning through this ends one client only; the others run on and the main thread reports
    // everything after the joins.
    auto fail = [&](const std::string& what) {
        std::lock_guard lk(mu);
        failures.push_back(what);
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop changes it; the rest is by reference and
        // outlives the threads, which are joined below.
        clients.emplace_back([&, i] {
            const std::string email = db_->Query("SELECT email FROM users WHERE id = " +
                                                 std::to_string(voters[size_t(i)].id));
            vote::Client c(server_->Url(""));
            if (auto s = c.SignIn(email, kPassword); !s) {
                return fail("sign-in " + email + ": " + s.error().Message());
            }
            for (int round = 0; round < 3; ++round) {
                auto list = call("GET", "/v1/issues", voters[size_t(i)].token);
                if (list.status != 200 || list.body.find("\"Bouncer\"") == std::string::npos) {
                    return fail("issue list: " + std::to_string(list.status) + " " + list.body);
                }
            }
            // Clients 0, 3, 6 up to 21 vote "no", which makes 8, and the other 16 vote "yes". The
            // last argument carries the client's number, so it differs for each client.
            auto ballot = vote::Prepare(c, issue_id, i % 3 == 0 ? no : yes,
                                        {'p', static_cast<std::uint8_t>(i)});
            if (!ballot) return fail("signature: " + ballot.error().Message());
            if (auto s =
                    c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature);
                !s) {
                fail("cast: " + s.error().Message());
            }
        });
    }
    for (auto& t : clients) t.join();
    for (const auto& f : failures) ADD_FAILURE() << f;

    // One signature and one vote for each client: a transaction lost or run twice on the shared
    // sessions would change these totals.
    EXPECT_EQ(db_->Query("SELECT count(*) FROM blind_signs"), std::to_string(kClients));
    EXPECT_EQ(db_->Query("SELECT count(*) FROM votes"), std::to_string(kClients));
    EXPECT_EQ(db_->Query("SELECT count(*) FROM votes WHERE option_id = " + std::to_string(no)),
              std::to_string(kClients / 3));
    auto box = call("GET", "/v1/issues/" + std::to_string(issue_id) + "/ballots", admin.token);
    ASSERT_EQ(box.status, 200) << box.body;
    EXPECT_EQ(bj::parse(box.body).at("ballots").as_array().size(), size_t(kClients));
    // The pooler kept to its server sessions.
    const std::string dbname = testsupport::DsnValue(db_->Dsn(), "dbname");
    // The asking session is itself connected to this database, so it is left out of the count.
    // Fewer than the limit is fine, more is not.
    EXPECT_LE(std::stoi(db_->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                   dbname + "' AND pid <> pg_backend_pid()")),
              kServerConnections);
}

}  // namespace
}  // namespace e2e
