// Several molvan instances on one database: the Parliament watcher mails each
// activated member once per new vote, also when the instance running the
// round is killed in the middle of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/molvan/parliament/testing/standin.hpp"
#include "tests/e2e/support/mail.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// A document list answer with one voted document per number.
std::string votedDocuments(const std::vector<std::string>& numbers) {
    std::string out =
        R"({"pages":1,"count":)" + std::to_string(numbers.size()) +
        R"(,"header":[{"label":"Datum"},{"label":"Betreff"},{"label":"Nummer"},)"
        R"({"label":"Dafür"},{"label":"Dagegen"},{"label":"Abstimmungstext"}],"rows":[)";
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += ",";
        out += R"(["01.01.2027","Gesetz )" + numbers[i] + R"(",")" + numbers[i] +
               R"(","ÖVP","SPÖ","Angenommen"])";
    }
    return out + "]}";
}

class InstancesE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* service :
             {"MOLVAN_TEST_PG_DSN", "MOLVAN_TEST_SMTP_HOST", "MOLVAN_TEST_PARLIAMENT_URL"}) {
            if (testsupport::RequireService(service).empty()) GTEST_SKIP();
        }
        key_ = parliament::testing::FreshKey("instances");
    }
    // Instance i names its database sessions "instance-<i>".
    std::unique_ptr<e2e::Server> start(int i) {
        return std::make_unique<e2e::Server>(
            db_.Dsn() + " application_name=instance-" + std::to_string(i),
            std::vector<std::string>{
                "-parlament-url", parliament::testing::StandInURL() + "/k/" + key_,
                "-watcher-interval", "300ms", "-smtp-host", e2e::env("MOLVAN_TEST_SMTP_HOST"),
                "-smtp-port", e2e::env("MOLVAN_TEST_SMTP_PORT"), "-smtp-username",
                e2e::env("MOLVAN_TEST_SMTP_USERNAME"), "-smtp-password",
                e2e::env("MOLVAN_TEST_SMTP_PASSWORD"), "-limiter-enabled=false"},
            std::vector<std::string>{"SSL_CERT_FILE=" + e2e::env("MOLVAN_TEST_SMTP_CA_FILE")});
    }
    void members(int n) {
        db_.Query(
            "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
            "activated) SELECT 'm' || g || '-" +
            key_ + "@example.org', '', 'AT', 'Name ' || g, now(), '', true " +
            "FROM generate_series(1, " + std::to_string(n) + ") g");
    }
    // Mails of this test per recipient and document number.
    std::map<std::string, std::map<std::string, int>> mails() const {
        std::map<std::string, std::map<std::string, int>> out;
        const fs::path dir = fs::path(e2e::env("MOLVAN_TEST_SMTP_MAILDIR")) / "new";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".json") continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            json::value m = json::parse(text.str(), ec);
            if (ec) continue;  // still being written
            std::string to(m.at("rcpt_tos").at(0).as_string());
            if (to.find(key_) == std::string::npos) continue;
            std::string body = e2e::partText(m.as_object(), "text/plain");
            for (const char* number : {"A-1", "B-2"}) {
                if (body.find(number) != std::string::npos) ++out[to][number];
            }
        }
        return out;
    }
    int mailedAbout(const std::string& number) const {
        int n = 0;
        for (const auto& [to, by] : mails()) n += by.contains(number) ? 1 : 0;
        return n;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout,
                 std::chrono::milliseconds every = 50ms) {
        for (auto until = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(every)) {
            if (done()) return true;
        }
        return done();
    }
    bool announced(const std::string& number) {
        return db_.Query("SELECT count(*) FROM parl_notified_votes WHERE number = '" + number +
                         "'") == "1";
    }
    // The instance whose database session holds the watcher's round.
    e2e::Server* leader(const std::vector<std::unique_ptr<e2e::Server>>& servers) {
        const std::string name = db_.Query(
            "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
            "WHERE l.locktype = 'advisory' AND l.granted AND a.datname = current_database()");
        for (size_t i = 0; i < servers.size(); ++i) {
            if (name == "instance-" + std::to_string(i)) return servers[i].get();
        }
        return nullptr;
    }

    e2e::ScratchDatabase db_;
    std::string key_;
};

TEST_F(InstancesE2E, EachVoteMailsEveryMemberOnceAlsoWhenTheLeaderDies) {
    constexpr int kMembers = 800;
    members(kMembers);
    parliament::testing::SetAnswer(key_, "filter-101", {.body = votedDocuments({"A-1"})});
    std::vector<std::unique_ptr<e2e::Server>> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(start(i));

    // Three instances polling every 300ms: one round mails everyone once.
    ASSERT_TRUE(waitFor([&] { return announced("A-1"); }, 120s));
    std::this_thread::sleep_for(1s);  // further rounds find nothing new
    auto got = mails();
    ASSERT_EQ(got.size(), size_t{kMembers});
    for (const auto& [to, by] : got) EXPECT_EQ(by, (std::map<std::string, int>{{"A-1", 1}})) << to;

    // A second vote; the instance mailing it dies early in the round. Its
    // leader holds the round's lock while the round's deliveries are being
    // recorded (a round cut short by a deadline is followed by the next
    // tick's). Counting the mails instead reads the whole shared mail folder,
    // too slow to catch a quick round.
    parliament::testing::SetAnswer(key_, "filter-101", {.body = votedDocuments({"A-1", "B-2"})});
    e2e::Server* dying = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            if (db_.Query("SELECT count(*) > 0 FROM parl_watcher_deliveries") != "t") {
                return announced("B-2");
            }
            return (dying = leader(servers)) != nullptr || announced("B-2");
        },
        120s, 5ms));
    ASSERT_NE(dying, nullptr) << "the round ended before its leader was seen; mailed: "
                              << mailedAbout("B-2");
    dying->Proc().Signal(SIGKILL);
    (void)dying->Proc().Wait(5s);
    const int before_takeover = mailedAbout("B-2");
    ASSERT_LT(before_takeover, kMembers) << "the round ended before the kill";

    ASSERT_TRUE(waitFor([&] { return announced("B-2"); }, 120s));
    std::this_thread::sleep_for(1s);
    got = mails();
    ASSERT_EQ(got.size(), size_t{kMembers});
    // Nobody is missed. A send the SMTP server had accepted when the kill
    // came, but whose record was not yet written, goes out again: at most one
    // per sender thread of the dead instance (4); everybody else once.
    int doubled = 0;
    for (const auto& [to, by] : got) {
        EXPECT_EQ(by.at("A-1"), 1) << to;
        EXPECT_TRUE(by.contains("B-2") && by.at("B-2") <= 2) << to;
        if (by.contains("B-2") && by.at("B-2") == 2) ++doubled;
    }
    EXPECT_LE(doubled, 4);
    EXPECT_EQ(db_.Query("SELECT count(*) FROM parl_watcher_deliveries"), "0");
}

}  // namespace
