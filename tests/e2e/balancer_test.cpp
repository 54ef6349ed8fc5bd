// Three molvan instances behind HAProxy with deploy/haproxy.cfg: members vote
// (blind signature, cast) and read pages through it while the instances are
// restarted one after the other, and no request fails; a WebSocket on /ws
// comes back through the balancer when its instance stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/molvan-vote/vote.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
// Instance i appears in HAProxy's stats as molvan(i+1) and gets its address from the variable
// MOLVAN_(i+1), so this count has to agree with the servers in deploy/haproxy.cfg.
constexpr int kInstances = 3;
constexpr int kClients = 16;
// What deploy/haproxy.cfg asks of every instance.
const std::vector<std::string> kInstanceSettings = {"-shutdown-drain", "5s",
                                                    "-limiter-enabled=false"};

// Requests, their failures (the first few described) and the votes and
// blind signatures the server acknowledged.
class Ledger {
  public:
    // Called from all client threads. The total is atomic, so a successful request never takes the
    // mutex.
    void Request(bool ok, const std::string& what) {
        requests_.fetch_add(1);
        if (ok) return;
        std::lock_guard lk(mu_);
        // The 20th failure is still described; from the 21st on only the count grows, which keeps
        // the report readable when everything breaks.
        if (++failed_ <= 20) failures_ += what + "\n";
    }
    void Signed(std::int64_t member) {
        std::lock_guard lk(mu_);
        signed_.push_back(member);
    }
    // Stored as hex because the test compares the list with encode(nonce, 'hex') from the
    // database.
    void Voted(const vote::Bytes& nonce) {
        std::lock_guard lk(mu_);
        votes_.push_back(vote::Hex(nonce));
    }
    [[nodiscard]] long Requests() const { return requests_.load(); }
    [[nodiscard]] long Failed() const {
        std::lock_guard lk(mu_);
        return failed_;
    }
    [[nodiscard]] std::string Failures() const {
        std::lock_guard lk(mu_);
        return failures_;
    }
    // Sorted, as the database's lists below are.
    [[nodiscard]] std::vector<std::string> SignedMembers() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (auto id : signed_) out.push_back(std::to_string(id));
        // The ids are sorted as text, not as numbers, so "10" comes before "9"; the query's ORDER
        // BY user_id::text COLLATE "C" gives the same byte order.
        std::sort(out.begin(), out.end());
        return out;
    }
    [[nodiscard]] std::vector<std::string> Votes() const {
        std::lock_guard lk(mu_);
        auto out = votes_;
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::atomic<long> requests_{0};
    // Guards the four members below; requests_ is atomic and needs no lock.
    mutable std::mutex mu_;
    long failed_ = 0;
    std::string failures_;
    std::vector<std::int64_t> signed_;
    std::vector<std::string> votes_;
};

// Splits at each comma. An empty string gives an empty list, and "a,,b" keeps its empty middle
// item, so the columns of a stats line stay at their index.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

class BalancerE2E : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body. The instances start before HAProxy
    // because their ports go into its environment.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kHaproxy)) << "haproxy is not installed";
        for (int i = 0; i < kInstances; ++i) {
            instances_.push_back(std::make_unique<Server>(db_.Dsn(), kInstanceSettings));
        }
        lb_ = "127.0.0.1:" + std::to_string(FreePort());
        stats_ = "127.0.0.1:" + std::to_string(FreePort());
        std::vector<std::string> env{"MOLVAN_LB_BIND=" + lb_, "MOLVAN_LB_STATS=" + stats_};
        for (int i = 0; i < kInstances; ++i) {
            env.push_back("MOLVAN_" + std::to_string(i + 1) +
                          "=127.0.0.1:" + std::to_string(instances_[i]->Port()));
        }
        // With -db HAProxy stays in the foreground, so this Process is the proxy itself. The
        // config path is relative: the test has to run from the directory that holds deploy.
        haproxy_ = std::make_unique<Process>(
            kHaproxy, std::vector<std::string>{"-db", "-f", "deploy/haproxy.cfg"}, env);
        for (int i = 0; i < kInstances; ++i) {
            ASSERT_TRUE(awaitState(i, "UP", 20s)) << haproxy_->Stdout() << haproxy_->Stderr();
        }
    }

    [[nodiscard]] std::string url(const std::string& path) const { return "http://" + lb_ + path; }

    // The instance's state in HAProxy's stats ("UP", "DOWN", "UP 1/2", ...).
    std::string state(int instance) const {
        const std::string name = "molvan" + std::to_string(instance + 1);
        // In HAProxy's CSV, column 0 is the proxy, 1 the server and 17 the status. If no line
        // fits, the result is "", which no caller waits for.
        std::stringstream csv(Get("http://" + stats_ + "/stats;csv").body);
        for (std::string line; std::getline(csv, line);) {
            auto fields = splitList(line);
            if (fields.size() > 17 && fields[0] == "molvan" && fields[1] == name) return fields[17];
        }
        return "";
    }
    bool awaitState(int instance, const std::string& want, std::chrono::seconds timeout) const {
        for (auto until = Clock::now() + timeout; Clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            // The match is exact: "UP 1/2", a server with failing checks, does not count as "UP".
            if (state(instance) == want) return true;
        }
        return false;
    }
    // The backend's total of a stats column (retries, redispatches, ...).
    long backendTotal(size_t column) const {
        // Same CSV as in state(), but the line that sums up the whole backend. An empty column
        // counts as 0, and -1 means that the line was not found.
        std::stringstream csv(Get("http://" + stats_ + "/stats;csv").body);
        for (std::string line; std::getline(csv, line);) {
            auto fields = splitList(line);
            if (fields.size() > column && fields[0] == "molvan" && fields[1] == "BACKEND") {
                return fields[column].empty() ? 0 : std::stol(fields[column]);
            }
        }
        return -1;
    }

    // SIGTERM, wait for the exit, start again on the same port, and wait
    // until the balancer sends it requests again: a rolling release.
    void restart(int i) {
        // Read before the Server is replaced: HAProxy got its addresses at its start, so the new
        // instance must listen on the same port.
        const int port = instances_[i]->Port();
        instances_[i]->Proc().Signal(SIGTERM);
        auto status = instances_[i]->Proc().Wait(30s);
        ASSERT_TRUE(status.has_value()) << "instance " << i << " did not stop";
        EXPECT_EQ(*status, 0) << instances_[i]->Proc().Stderr();
        // The new Server is built before the assignment destroys the old one. That works on one
        // port only because the old process has already exited above.
        instances_[i] = std::make_unique<Server>(db_.Dsn(), kInstanceSettings,
                                                 std::vector<std::string>{}, "molvan", "", port);
        // The next restart starts only after this wait, which keeps the other instances available.
        // A failed ASSERT leaves just this method, so the caller has to check HasFatalFailure.
        ASSERT_TRUE(awaitState(i, "UP", 20s)) << "instance " << i << ": " << state(i);
    }

    // Members are destroyed in reverse order: HAProxy first, then the instances, and last the
    // database they use.
    ScratchDatabase db_;
    std::vector<std::unique_ptr<Server>> instances_;
    std::string lb_, stats_;
    std::unique_ptr<Process> haproxy_;
};

// One member's vote as the app casts it, and the pages a member reads
// between, all through the balancer.
void voteAndRead(const std::string& base, const Member& m, std::int64_t issue, std::int64_t option,
                 Ledger& ledger) {
    vote::Client client(base);
    client.SetToken(m.token);
    auto describe = [&](const char* step, const platform::Error& e) {
        return std::string(step) + " of member " + std::to_string(m.id) + ": " + e.Message();
    };
    // A failed request is entered in the ledger and ends this member's turn, since the next step
    // needs its result. A member who gets through adds seven requests: key, blind signature, four
    // pages and cast.
    auto key = client.FetchKey(issue);
    ledger.Request(key.ok(), key.ok() ? "" : describe("public key", key.error()));
    if (!key.ok()) return;
    vote::Bytes nonce(16);
    // The member's id, low byte first, makes the nonce unique per member: id 258 gives the bytes
    // 02 01 00 and so on. A vote stored twice or lost thus shows in the comparison at the end.
    for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(m.id >> (8 * i));
    auto encoded = vote::Encode(*key, issue, option, nonce);
    // The steps done locally are asserted, not entered in the ledger, which counts only traffic
    // through the balancer.
    ASSERT_TRUE(encoded.ok());
    auto blinding = vote::Blind(*key, *encoded);
    ASSERT_TRUE(blinding.ok());
    auto blind_signature = client.RequestSignature(issue, blinding->Blinded);
    ledger.Request(blind_signature.ok(),
                   blind_signature.ok() ? "" : describe("blind sign", blind_signature.error()));
    if (!blind_signature.ok()) return;
    // Entered as soon as the server has answered, so a member whose later vote fails is still
    // expected in blind_signs.
    ledger.Signed(m.id);
    auto signature = vote::Unblind(*key, *blind_signature, blinding->R);
    ASSERT_TRUE(signature.ok() && vote::VerifyBallot(*key, issue, option, nonce, *signature));

    struct Page {
        std::string path;
        bool member;
        long status;
    };
    for (const Page& p :
         {Page{"/v1/users/me", true, 200}, Page{"/v1/issues/" + std::to_string(issue), true, 200},
          Page{"/", false, 200}, Page{"/register", false, 200}}) {
        HttpRequest req{.url = base + p.path};
        if (p.member) req.headers.push_back("Authorization: Bearer " + m.token);
        HttpResponse r = Fetch(req);
        // A status other than the expected one counts as a failure, so an error page from HAProxy
        // itself is caught as well.
        ledger.Request(r.status == p.status,
                       "GET " + p.path + ": " + std::to_string(r.status) + " " + r.error);
    }

    auto cast = client.Cast(issue, option, nonce, *signature);
    ledger.Request(cast.ok(), cast.ok() ? "" : describe("vote", cast.error()));
    if (cast.ok()) ledger.Voted(nonce);
}

// Holds a WebSocket through the balancer; when it breaks, connects again at
// once and must be ticked on the new connection.
struct TickWatcher {
    explicit TickWatcher(int port) : port(port) {}
    void run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            boost::beast::error_code ec;
            // Each pass of the outer loop is one connection. It counts only once a first tick has
            // been read, since a connection that opens but stays silent proves nothing.
            WsClient ws(port, 5s, ec);  // ticks come every second
            if (!ec) (void)ws.Read(ec);
            if (ec) {
                // Reached only if connecting or the first read fails. A break later on ends the
                // inner loop below without an entry, because losing the connection to a restart is
                // expected.
                failed_connects.push_back(ec.message());
                std::this_thread::sleep_for(100ms);
                continue;
            }
            ++connects;
            while (!stop.load() && !ec) (void)ws.Read(ec);
        }
    }
    int port;
    // Written by the watcher's thread without a lock, so read it only after the join. The test
    // wants at least 2: the first connection and one after a restart.
    int connects = 0;
    std::vector<std::string> failed_connects;
};

TEST_F(BalancerE2E, RollingRestartUnderLoadLosesNothing) {
    const Member admin = SeedMembers(db_, 1, "admin")[0];
    HttpResponse created = Fetch(
        {.method = "POST",
         .url = url("/v1/issues"),
         .headers = {"Authorization: Bearer " + admin.token, "Content-Type: application/json"},
         .body = R"({"title": "Congress", "description": "Rolling release",)"
                 R"( "start_time": "2026-01-01T00:00:00Z", "end_time": "2099-01-01T00:00:00Z",)"
                 R"( "options": ["yes", "no"]})"});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string issue = db_.Query("SELECT max(id) FROM issues");
    // Clients vote for this id or the next one, so the two options must have consecutive ids.
    const std::string first_option =
        db_.Query("SELECT min(id) FROM options WHERE issue_id = " + issue);
    const std::vector<Member> members = SeedMembers(db_, 20000, "viewer");

    Ledger ledger;
    std::atomic<bool> stop{false};
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // fetch_add hands each index to one thread only, so no member votes twice. After stop
            // a client still finishes the member it has begun, and the ledger holds no half-known
            // vote.
            for (size_t i; !stop.load() && (i = next.fetch_add(1)) < members.size();) {
                voteAndRead(url(""), members[i], std::stoll(issue),
                            std::stoll(first_option) + static_cast<std::int64_t>(i % 2), ledger);
            }
        });
    }
    const int lb_port = std::stoi(lb_.substr(lb_.rfind(':') + 1));
    TickWatcher ticks(lb_port);
    std::thread watcher([&] { ticks.run(stop); });

    std::this_thread::sleep_for(2s);
    for (int i = 0; i < kInstances; ++i) {
        restart(i);
        // Leaves the loop but not the test: the threads are still running and must be joined
        // below, as destroying a joinable std::thread ends the process. A failed ASSERT in a
        // client thread counts here too.
        if (HasFatalFailure()) break;
    }
    std::this_thread::sleep_for(2s);
    stop.store(true);
    for (auto& t : clients) t.join();
    watcher.join();

    const long requests = ledger.Requests();
    // Columns 15 and 16 are the backend's retries and redispatches. They are only printed, because
    // a retry that succeeds is no failed request.
    std::cout << "through the balancer: " << requests << " requests, " << ledger.Failed()
              << " failed, " << ledger.Votes().size() << " votes; HAProxy retries "
              << backendTotal(15) << ", redispatches " << backendTotal(16) << "\n";
    EXPECT_GT(requests, 1000) << "too little load to mean anything";
    EXPECT_LT(next.load(), members.size()) << "the members ran out before the restarts ended";
    EXPECT_EQ(ledger.Failed(), 0) << ledger.Failures();

    // Each acknowledged vote is stored once, and no other; each member's
    // blind signature is recorded once.
    EXPECT_EQ(splitList(db_.Query(
                  "SELECT string_agg(encode(v.nonce, 'hex'), ',' ORDER BY "
                  "encode(v.nonce, 'hex') COLLATE \"C\") FROM votes v JOIN options o ON o.id = "
                  "v.option_id WHERE o.issue_id = " +
                  issue)),
              ledger.Votes());
    EXPECT_EQ(splitList(db_.Query(
                  "SELECT string_agg(user_id::text, ',' ORDER BY user_id::text COLLATE \"C\") "
                  "FROM blind_signs WHERE issue_id = " +
                  issue)),
              ledger.SignedMembers());

    // The WebSocket lost its instance at least once and came back each time.
    EXPECT_GE(ticks.connects, 2);
    // front() is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(ticks.failed_connects.empty()) << ticks.failed_connects.front();
}

}  // namespace
}  // namespace e2e
