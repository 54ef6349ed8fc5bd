// The parliament features of the running program, against the stand-in
// service: the vote watcher's first poll and the three parliament pages.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <thread>

#include "cmd/molvan/parliament/testing/standin.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"
#include "tests/support/timing.hpp"

namespace {

using namespace std::chrono_literals;

class ParliamentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::RequireService("MOLVAN_TEST_PARLIAMENT_URL").empty()) return;
        key_ = parliament::testing::FreshKey("e2e");
    }
    std::unique_ptr<e2e::Server> start() {
        return std::make_unique<e2e::Server>(
            db_.Dsn(), std::vector<std::string>{"-parlament-url",
                                                parliament::testing::StandInURL() + "/k/" + key_,
                                                "-limiter-enabled=false"});
    }
    std::vector<parliament::testing::Received> waitForRequests(size_t n) {
        auto until = std::chrono::steady_clock::now() + 5s;
        auto got = parliament::testing::Requests(key_);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            got = parliament::testing::Requests(key_);
        }
        return got;
    }
    e2e::ScratchDatabase db_;
    std::string key_;
};

TEST_F(ParliamentE2E, TheWatcherPollsAtOnceOnStart) {
    auto t0 = std::chrono::steady_clock::now();
    auto server = start();
    auto got = waitForRequests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(got[0].path, "/Filter/api/filter/data/101");
    EXPECT_EQ(got[0].body.rfind(R"({"DATUM_VON":[")", 0), 0u) << got[0].body;
    EXPECT_NE(got[0].body.find(R"("],"GP_CODE":["XXVIII"],"NRBR":["NR"]})"), std::string::npos);
    // The poll finds three voted documents and nobody to mail: it records them.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (db_.Query("SELECT count(*) FROM parl_notified_votes") != "3" &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(db_.Query("SELECT count(*) FROM parl_notified_votes"), "3");
    // The log goes out through a queue: the line may follow the database's row.
    EXPECT_TRUE(server->Proc().WaitForStdout(
        R"("message":"parl watcher: notified new votes","properties":{"count":"3"})", 5s))
        << server->Proc().Stdout();
    EXPECT_EQ(parliament::testing::Requests(key_).size(), 1u);  // the next poll is 15 minutes away
}

// One server for the page tests, at a stand-in key of its own.
class ParliamentPages : public ParliamentE2E {
  protected:
    void SetUp() override {
        ParliamentE2E::SetUp();
        if (IsSkipped()) return;
        server_ = start();
        waitForRequests(1);  // the watcher's first poll
    }
    e2e::HttpResponse get(const std::string& path) { return e2e::Get(server_->Url(path)); }
    // Requests the stand-in received after the watcher's first poll.
    std::vector<parliament::testing::Received> pageRequests() {
        auto got = parliament::testing::Requests(key_);
        got.erase(got.begin());
        return got;
    }
    std::unique_ptr<e2e::Server> server_;
};

size_t at(const std::string& text, const std::string& what) { return text.find(what); }

TEST_F(ParliamentPages, MembersByGroup) {
    auto r = get("/mps");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(at(r.body, "18 Abgeordnete"), std::string::npos) << r.body;
    EXPECT_NE(at(r.body, "Parlamentsklub der Österreichischen Volkspartei"), std::string::npos);
    EXPECT_NE(at(r.body, "Bauer Claudia"), std::string::npos);
    EXPECT_NE(at(r.body, "<html lang=\"de\">"), std::string::npos);
    auto got = pageRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/Filter/api/filter/data/409");
    EXPECT_EQ(got[0].body, "{}");
}

TEST_F(ParliamentPages, VoteListLoadsItsRows) {
    auto page = get("/parlament");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(at(page.body, R"(hx-get="/parlament/rows")"), std::string::npos) << page.body;
    EXPECT_NE(at(page.body, "XXVIII. Gesetzgebungsperiode"), std::string::npos);
    EXPECT_TRUE(pageRequests().empty());  // the page itself asks the service nothing

    auto rows = get("/parlament/rows");
    ASSERT_EQ(rows.status, 200) << rows.body;
    EXPECT_EQ(rows.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(at(rows.body, "<html"), std::string::npos);  // a fragment
    EXPECT_NE(at(rows.body, "3 Abstimmungen in dritter Lesung"), std::string::npos) << rows.body;
    // Groups by size: three government bills, then the groups of two.
    size_t rv = at(rows.body, "Regierungsvorlage"), bi = at(rows.body, "Bürgerinitiative");
    EXPECT_TRUE(rv != std::string::npos && bi != std::string::npos && rv < bi) << rows.body;
    EXPECT_NE(at(rows.body, "Berichte über Sitzungen von vorbereitenden EU-Gremien"),
              std::string::npos);
    // Newest first within a group.
    size_t july = at(rows.body, "08.07.2026"), october = at(rows.body, "15.10.2025");
    EXPECT_TRUE(july < october) << rows.body;
    EXPECT_NE(at(rows.body, R"(href="/parlament/XXVIII/I/251")"), std::string::npos);
    auto got = pageRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, R"({"GP_CODE":["XXVIII"],"NRBR":["NR"]})");
}

TEST_F(ParliamentPages, DetailPage) {
    auto r = get("/parlament/XXVIII/I/251");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(at(r.body, "183 Mandate dafür, 0 dagegen (100 % dafür)"), std::string::npos)
        << r.body;
    EXPECT_NE(at(r.body, "Wasserstraßengesetz"), std::string::npos);
    EXPECT_NE(at(r.body, R"(fill="#0052FB")"), std::string::npos);
    auto got = pageRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/gegenstand/XXVIII/I/251");
    EXPECT_EQ(got[0].query, "json=TRUE");

    auto bi = get("/parlament/XXVIII/BI/8");
    EXPECT_EQ(bi.status, 200);
    EXPECT_NE(at(bi.body, "kein Abstimmungsergebnis"), std::string::npos) << bi.body;

    auto slash = get("/parlament/");
    EXPECT_EQ(slash.status, 400);
    EXPECT_EQ(slash.body, "Bad Request\n");
    parliament::testing::SetAnswer(key_, "detail", {.body = R"({"content":[]})"});
    auto empty = get("/parlament/XXVIII/I/7");
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body, "Not Found\n");
}

TEST_F(ParliamentPages, ServiceFailuresAnswer500) {
    const std::string html = "<!DOCTYPE html><title>Wartung</title>" + std::string(5000, ' ');
    struct Case {
        std::string route, path;
        parliament::testing::Answer answer;
    };
    Case cases[] = {
        {"filter-409", "/mps", {.status = 503, .body = html, .content_type = "text/html"}},
        {"filter-101", "/parlament/rows", {.body = ""}},
        {"filter-101", "/parlament/rows", {.body = R"({"rows":"none"})"}},
        // (its 404 page is an unknown item: UnknownItem)
        {"detail", "/parlament/XXVIII/I/251", {.status = 503, .body = html}},
        {"detail", "/parlament/XXVIII/I/251", {.body = "[1,2]"}},
    };
    for (const Case& c : cases) {
        parliament::testing::SetAnswer(key_, c.route, c.answer);
        auto r = get(c.path);
        EXPECT_EQ(r.status, 500) << c.path << ": " << r.body;
        EXPECT_EQ(r.body, "Internal Server Error\n") << c.path;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
    // A 500 of the service with a valid list is read like any answer.
    parliament::testing::SetAnswer(key_, "filter-409", {.status = 500, .file = "filter-409.json"});
    EXPECT_EQ(get("/mps").status, 200);
    EXPECT_TRUE(server_->Proc().WaitForStdout(R"("request_url":"/parlament/rows")", 5s))
        << server_->Proc().Stdout();
    EXPECT_TRUE(server_->Proc().WaitForStdout(
        R"(unexpected response (not JSON): \u003c!DOCTYPE html\u003e)", 5s))
        << server_->Proc().Stdout();
}

// Party colours come from one table keyed by the names the lists carry; the
// saved member list has no constituencies, so the page has no such column.
TEST_F(ParliamentPages, PartyColoursAndColumns) {
    auto mps = get("/mps");
    ASSERT_EQ(mps.status, 200) << mps.body;
    EXPECT_NE(at(mps.body, R"(fill="#62C3D0"/></svg> ÖVP)"), std::string::npos) << mps.body;
    EXPECT_EQ(at(mps.body, R"(fill="#6b7280")"), std::string::npos) << mps.body;
    EXPECT_EQ(at(mps.body, "Wahlkreis"), std::string::npos);
    auto rows = get("/parlament/rows");
    ASSERT_EQ(rows.status, 200) << rows.body;
    EXPECT_NE(at(rows.body, R"(fill="#69B12E")"), std::string::npos) << rows.body;
    EXPECT_EQ(at(rows.body, R"(fill="#6b7280")"), std::string::npos) << rows.body;
}

// An item the service does not know is a 404 of the detail page, not a fault.
TEST_F(ParliamentPages, UnknownItem) {
    auto r = get("/parlament/XXVIII/I/99999");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body, "Not Found\n");
    auto page = e2e::Fetch({.url = server_->Url("/parlament/XXVIII/I/99999"),
                            .headers = {"Accept: text/html,application/xhtml+xml,*/*;q=0.8"}});
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(at(page.body, "<h1>Seite nicht gefunden</h1>"), std::string::npos) << page.body;
}

// A stop does not wait for a stalled service past its 5 s deadline: the
// request's wait is cancelled then and the process ends (a stop past its
// deadline is fatal), with or without the page's 500 on its way.
TEST_F(ParliamentE2E, AStalledServiceDoesNotHoldTheStop) {
    parliament::testing::SetAnswer(key_, "filter-409",
                                   {.file = "filter-409.json", .delay_seconds = 20});
    auto server = start();
    e2e::HttpResponse page;
    std::thread asking(
        [&] { page = e2e::Fetch({.url = server->Url("/mps"), .timeout_ms = 30'000}); });
    // The watcher's first poll, then the page's request.
    auto asked = [&] {
        for (const auto& got : parliament::testing::Requests(key_)) {
            if (got.path == "/Filter/api/filter/data/409") return true;
        }
        return false;
    };
    for (int i = 0; i < 250 && !asked(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(asked());
    const auto t0 = std::chrono::steady_clock::now();
    server->Proc().Signal(SIGTERM);
    EXPECT_EQ(server->Proc().Wait(15s), 1);
    // The stop's 5 s deadline and a moment (before: 12-13 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s + 2s * testsupport::kSlowdown);
    asking.join();
    EXPECT_NE(page.status, 200) << page.body;
}

TEST_F(ParliamentE2E, AStalledServiceEndsAfter15Seconds) {
    parliament::testing::SetAnswer(key_, "filter-409",
                                   {.file = "filter-409.json", .delay_seconds = 20});
    auto server = start();
    auto t0 = std::chrono::steady_clock::now();
    auto r = e2e::Fetch({.url = server->Url("/mps"), .timeout_ms = 30'000});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 19s);
}

// -parlament-cache: a young answer is reused (its age in the Age header),
// concurrent views share one request, a failed refresh shows the last good
// answer with a notice.
TEST_F(ParliamentE2E, KeptAnswersAreReusedSharedAndOutliveAFailure) {
    e2e::Server server(db_.Dsn(),
                       {"-parlament-url", parliament::testing::StandInURL() + "/k/" + key_,
                        "-limiter-enabled=false", "-parlament-cache", "2s"});
    waitForRequests(1);  // the watcher's first poll
    auto asked = [&](const std::string& path) {
        size_t n = 0;
        for (const auto& got : parliament::testing::Requests(key_)) n += got.path == path;
        return n;
    };
    auto first = e2e::Get(server.Url("/mps"));
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = e2e::Get(server.Url("/mps"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_NE(again.Header("Age"), "");
    EXPECT_EQ(asked("/Filter/api/filter/data/409"), 1u);

    parliament::testing::SetAnswer(key_, "filter-101",
                                   {.file = "filter-101.json", .delay_seconds = 1});
    std::vector<std::thread> views;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        views.emplace_back([&] { ok += e2e::Get(server.Url("/parlament/rows")).status == 200; });
    }
    for (auto& v : views) v.join();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(asked("/Filter/api/filter/data/101"), 2u);  // the watcher's poll and one view

    parliament::testing::SetAnswer(key_, "filter-409", {.status = 503, .body = "down"});
    std::this_thread::sleep_for(2100ms);
    auto stale = e2e::Get(server.Url("/mps"));
    EXPECT_EQ(stale.status, 200) << stale.body;
    EXPECT_NE(stale.body.find("Der Dienst des Parlaments antwortet gerade nicht"),
              std::string::npos)
        << stale.body;
    EXPECT_NE(stale.body.find("Bauer Claudia"), std::string::npos);
    EXPECT_GE(std::stoi(stale.Header("Age")), 2);
    EXPECT_EQ(asked("/Filter/api/filter/data/409"), 2u);
}

TEST_F(ParliamentE2E, NoServiceAtAll) {
    e2e::Server server(db_.Dsn(),
                       {"-parlament-url",
                        "http://127.0.0.1:" + std::to_string(parliament::testing::ClosedPort())});
    auto r = e2e::Get(server.Url("/mps"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(e2e::Get(server.Url("/parlament")).status, 200);
}

}  // namespace
