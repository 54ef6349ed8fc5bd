// The parliament features of the running program, against the stand-in
// service: the vote watcher's first poll and the three parliament pages.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "cmd/molvan/parlament/testing/standin.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh key, which goes into the service URL given to the server and is used
// again to look up the requests that arrived under it.
class ParlamentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::RequireService("MOLVAN_TEST_PARLAMENT_URL").empty()) return;
        key_ = parltest::FreshKey("e2e");
    }
    std::unique_ptr<e2e::Server> start() {
        return std::make_unique<e2e::Server>(
            db_.Dsn(),
            std::vector<std::string>{"-parlament-url", parltest::StandInURL() + "/k/" + key_});
    }
    // Returns whatever has arrived after at most 5 s, which can be fewer or more than n, so the
    // caller has to check the size.
    std::vector<parltest::Received> waitForRequests(size_t n) {
        auto until = std::chrono::steady_clock::now() + 5s;
        auto got = parltest::Requests(key_);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            got = parltest::Requests(key_);
        }
        return got;
    }
    e2e::ScratchDatabase db_;
    std::string key_;
};

TEST_F(ParlamentE2E, TheWatcherPollsAtOnceOnStart) {
    auto t0 = std::chrono::steady_clock::now();
    auto server = start();
    auto got = waitForRequests(1);
    ASSERT_EQ(got.size(), 1u);
    // The time includes the server's start. Polls are 15 minutes apart, so a request within 10 s
    // cannot come from waiting out an interval.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(got[0].path, "/Filter/api/filter/data/101");
    // The value 0 for rfind means that the body starts with this text. The date after it changes
    // from run to run, so just the parts around it are compared.
    EXPECT_EQ(got[0].body.rfind(R"({"DATUM_VON":[")", 0), 0u) << got[0].body;
    EXPECT_NE(got[0].body.find(R"("],"GP_CODE":["XXVIII"],"NRBR":["NR"]})"), std::string::npos);
    // The poll finds three voted documents and nobody to mail: it records them.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (db_.Query("SELECT count(*) FROM parl_notified_votes") != "3" &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(db_.Query("SELECT count(*) FROM parl_notified_votes"), "3");
    EXPECT_NE(server->Proc().Stdout().find(
                  R"("message":"parl watcher: notified new votes","properties":{"count":"3"})"),
              std::string::npos)
        << server->Proc().Stdout();
    EXPECT_EQ(parltest::Requests(key_).size(), 1u);  // the next poll is 15 minutes away
}

}  // namespace
