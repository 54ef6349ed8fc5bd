// The vote watcher's polls against the real services: PostgreSQL, the SMTP
// test server (mail read back from its maildir) and the Parliament stand-in.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cmd/molvan/parliament/testing/standin.hpp"
#include "cmd/molvan/watcher.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service.hpp"

namespace molvan {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using testsupport::Env;

// A document list answer with the columns the watcher reads.
std::string documents(const std::vector<std::vector<std::string>>& rows) {
    // Cells are positional: date, subject, number, votes for, votes against and vote text, in the
    // order of the header. A row with its cells in another order would still be well-formed JSON
    // but would feed the watcher the wrong columns.
    std::string out =
        R"({"pages":1,"count":)" + std::to_string(rows.size()) +
        R"(,"header":[{"label":"Datum"},{"label":"Betreff"},{"label":"Nummer"},{"label":"Dafür"},{"label":"Dagegen"},{"label":"Abstimmungstext"}],"rows":[)";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ",";
        out += "[";
        for (size_t j = 0; j < rows[i].size(); ++j) {
            if (j > 0) out += ",";
            // An empty cell goes out as null, which is how the tests write a document without
            // votes. Other cells are quoted and escaped, so a vote cell such as ["SPÖ"] arrives as
            // a string holding JSON text, not as a nested array.
            out += rows[i][j].empty() ? "null" : json::serialize(json::string(rows[i][j]));
        }
        out += "]";
    }
    return out + "]}";
}

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // When a service is not configured SetUp returns before anything is opened, so pool_ stays
        // null and TearDown has to check it.
        for (const char* service :
             {"MOLVAN_TEST_PG_DSN", "MOLVAN_TEST_SMTP_HOST", "MOLVAN_TEST_PARLIAMENT_URL"}) {
            if (testsupport::RequireService(service).empty()) return;
        }
        // OpenSSL's default trust store reads this variable. It is set before any mail goes out,
        // and the last argument replaces a value inherited from the environment.
        setenv("SSL_CERT_FILE", Env("MOLVAN_TEST_SMTP_CA_FILE").c_str(), 1);
        db_ = std::make_unique<e2e::ScratchDatabase>();
        auto pool = platform::pg::Pool::Open(db_->Dsn());
        // A fatal failure here leaves SetUp, and GoogleTest then skips the test body but still
        // runs TearDown.
        ASSERT_TRUE(pool);
        pool_ = *pool;
        key_ = parliament::testing::FreshKey("watcher");
        logger_ = std::make_unique<jsonlog::Logger>(sink_, jsonlog::LevelInfo);
        app_.Logger = logger_.get();
        app_.Models = data::NewModels(pool_);
        app_.Mailer =
            mailer::New(Env("MOLVAN_TEST_SMTP_HOST"), std::stoll(Env("MOLVAN_TEST_SMTP_PORT")),
                        Env("MOLVAN_TEST_SMTP_USERNAME"), Env("MOLVAN_TEST_SMTP_PASSWORD"),
                        "Zelkora <no-reply@zelkora.example>", "https://z.example");
        app_.Parliament = parliament::Client(parliament::testing::StandInURL() + "/k/" + key_);
    }
    // Runs before the fixture's members are destroyed, so the pool's connections are closed while
    // the scratch database still exists.
    void TearDown() override {
        if (pool_) pool_->Close();
    }

    // Inserts a user directly and returns the address, for example anna-<key>@example.org. `what`
    // is pasted into the SQL, so it must not contain a quote. parliament_mails is not named, so
    // the column's default applies.
    std::string member(const std::string& what, bool activated = true) {
        std::string email = what + "-" + key_ + "@example.org";
        db_->Query(
            "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
            "activated) VALUES ('" +
            email + "', '', 'AT', 'Name " + what + "', now(), '', " +
            (activated ? "true" : "false") + ")");
        return email;
    }
    void answer(const std::string& body, int status = 200) {
        parliament::testing::SetAnswer(key_, "filter-101", {.status = status, .body = body});
    }
    // The mails that reached `to`, as the SMTP server read them.
    std::vector<json::object> mailsTo(const std::string& to) const {
        // The recipient list is compared as a whole: a mail to `to` and someone else would not
        // match. A maildir without its "new" folder counts as no mail. Directory order is
        // unspecified, so callers must not rely on the order of the mails returned.
        std::vector<json::object> out;
        fs::path dir = fs::path(Env("MOLVAN_TEST_SMTP_MAILDIR")) / "new";
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".json") continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            json::object m = json::parse(text.str()).as_object();
            if (m.at("rcpt_tos") == json::array{json::string(to)}) out.push_back(m);
        }
        return out;
    }
    static std::string subject(const json::object& mail) {
        return std::string(mail.at("headers").at("Subject").as_string());
    }
    static std::string plain(const json::object& mail) {
        return std::string(mail.at("parts").at(0).at("text").as_string());
    }
    // string_agg over no rows is NULL, which coalesce turns into "" for an empty ledger. Numbers
    // are sorted as text, so 10/A would come before 9/A.
    std::string ledger() const {
        return db_->Query(
            "SELECT coalesce(string_agg(number, ',' ORDER BY number), '') "
            "FROM parl_notified_votes");
    }
    // Log lines as "LEVEL message {properties}".
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::istringstream in(sink_.Text());
        // Reads the capture from its start on each call, so counts add up over the polls of one
        // test. Each line must be a JSON object with a level and a message, or parsing throws and
        // the test fails.
        for (std::string text; std::getline(in, text);) {
            const json::object l = json::parse(text).as_object();
            std::string line = std::string(l.at("level").as_string()) + " " +
                               std::string(l.at("message").as_string());
            if (l.contains("properties")) line += " " + json::serialize(l.at("properties"));
            out.push_back(line);
        }
        return out;
    }

    // Members are destroyed from the last to the first, and that order matters: app_ goes before
    // the logger it points to, the logger before the sink it writes to, and the pool before its
    // database.
    std::unique_ptr<e2e::ScratchDatabase> db_;
    std::shared_ptr<platform::pg::Pool> pool_;
    std::string key_;
    testsupport::LogCapture sink_;
    std::unique_ptr<jsonlog::Logger> logger_;
    app::Application app_;
};

// The second poll gets the same list, but FilterNew finds the numbers in the ledger and the poll
// returns before mailing or logging. Hence one mail for each activated member and a single INFO
// line after two polls.
TEST_F(WatcherTest, TwoPollsOfTheSameVotesMailEachMemberOnce) {
    std::string anna = member("anna"), bert = member("bert");
    std::string idle = member("idle", false);
    parliament::testing::SetAnswer(key_, "filter-101", {.file = "filter-101.json"});
    pollParliamentVotes(app_);
    pollParliamentVotes(app_);

    for (const std::string& to : {anna, bert}) {
        auto mails = mailsTo(to);
        ASSERT_EQ(mails.size(), 1u) << to;
        EXPECT_EQ(subject(mails[0]), "3 neue parlamentarische Abstimmungen");
        std::string text = plain(mails[0]);
        EXPECT_NE(text.find("Bundesstraßen-Mautgesetz, Änderung"), std::string::npos) << text;
        EXPECT_NE(text.find("589 d.B."), std::string::npos) << text;
        EXPECT_EQ(text.find("Bürgerinitiative"), std::string::npos) << text;  // not voted
    }
    EXPECT_TRUE(mailsTo(idle).empty());
    EXPECT_EQ(ledger(), "227 d.B.,251 d.B.,589 d.B.");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{R"(INFO parl watcher: notified new votes {"count":"3"})"}));

    // What the poll asked for: the National Council's period since yesterday.
    auto got = parliament::testing::Requests(key_);
    // Both polls asked for the list, because known numbers are filtered out only after the answer
    // is in.
    ASSERT_EQ(got.size(), 2u);
    std::time_t now = std::time(nullptr) - 86400;
    std::tm t{};
    localtime_r(&now, &t);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &t);
    // The body is compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(got[0].body, std::string(R"({"DATUM_VON":[")") + day +
                               R"("],"GP_CODE":["XXVIII"],"NRBR":["NR"]})");
}

// Members are read in batches and mailed by several senders: across batch
// ends every activated member gets one mail, and nobody else.
TEST_F(WatcherTest, EveryActivatedMemberOnceAcrossBatches) {
    constexpr int kMembers = 1'050;  // every seventh not activated: 900, two batches
    // Numbers divisible by 7 are inserted as not activated: 1,050 / 7 = 150, leaving 900. The poll
    // reads 500 and then 400 members. The second batch is shorter than kMemberBatch, so the loop
    // ends without a third query.
    db_->Query(
        "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
        "activated) SELECT 'batch' || g || '-" +
        key_ +
        "@example.org', '', 'AT', 'Name ' || g, now(), '', g % 7 <> 0 "
        "FROM generate_series(1, " +
        std::to_string(kMembers) + ") g");
    parliament::testing::SetAnswer(key_, "filter-101", {.file = "filter-101.json"});
    pollParliamentVotes(app_);

    std::map<std::string, int> mails;
    const fs::path dir = fs::path(Env("MOLVAN_TEST_SMTP_MAILDIR")) / "new";
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        const json::value mail = json::parse(text.str());
        // Recipients are counted, not files, and the suffix with this test's key leaves out mail
        // that other tests put in the same folder.
        for (const auto& to : mail.at("rcpt_tos").as_array()) {
            const std::string address(to.as_string());
            if (address.ends_with("-" + key_ + "@example.org")) ++mails[address];
        }
    }
    std::map<std::string, int> want;
    for (int g = 1; g <= kMembers; ++g) {
        if (g % 7 != 0) want["batch" + std::to_string(g) + "-" + key_ + "@example.org"] = 1;
    }
    // Comparing whole maps catches all three faults at once: a member mailed twice has the count
    // 2, a skipped one has no entry, and one who is not activated appears as an extra key.
    EXPECT_EQ(mails, want);
}

TEST_F(WatcherTest, OnlyMembersWhoWantThemAndEveryMailCanUnsubscribe) {
    std::string anna = member("anna"), bert = member("bert"), off = member("off");
    // This member is activated but has opted out. The poll itself does not look at the setting, so
    // the query behind GetActivatedAfter has to leave the member out.
    db_->Query("UPDATE users SET parliament_mails = false WHERE email = '" + off + "'");
    answer(documents({{"01.12.2026", "Gesetz", "7/BNR", R"(["SPÖ"])", "", "angenommen"}}));
    pollParliamentVotes(app_);
    EXPECT_TRUE(mailsTo(off).empty());

    std::map<std::string, std::string> links;
    for (const std::string& to : {anna, bert}) {
        SCOPED_TRACE(to);
        auto mails = mailsTo(to);
        ASSERT_EQ(mails.size(), 1u);
        const json::object& headers = mails[0].at("headers").as_object();
        ASSERT_TRUE(headers.contains("List-Unsubscribe")) << json::serialize(headers);
        std::string header(headers.at("List-Unsubscribe").as_string());
        ASSERT_TRUE(header.starts_with("<https://z.example/unsubscribe?token=")) << header;
        ASSERT_TRUE(header.ends_with(">"));
        EXPECT_EQ(headers.at("List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
        // Cuts off the angle brackets around the header's link. The bare link must then also
        // appear in both body parts, so that header and text lead to the same token.
        const std::string link = header.substr(1, header.size() - 2);
        EXPECT_NE(plain(mails[0]).find(link), std::string::npos) << plain(mails[0]);
        EXPECT_NE(std::string(mails[0].at("parts").at(1).at("text").as_string()).find(link),
                  std::string::npos);
        links[to] = link;
    }
    // The token must belong to one member; with a shared one, Bert's unsubscribing below could
    // also stop Anna's mail.
    EXPECT_NE(links[anna], links[bert]);

    // Bert unsubscribes with his link; the next vote reaches Anna only, whose
    // link stays the same.
    const std::string bert_token = links[bert].substr(links[bert].find('=') + 1);
    // The token is whatever follows the first '=', which works because the link has a single query
    // parameter. Both the call's success and its boolean answer are checked.
    auto done = app_.Models.Accounts.Unsubscribe(bert_token);
    ASSERT_TRUE(done && *done);
    // A new number is needed here: 7/BNR is already in the ledger, so a second poll of it would
    // mail nobody and prove nothing about Bert.
    answer(documents({{"02.12.2026", "Novelle", "8/BNR", R"(["SPÖ"])", "", "angenommen"}}));
    pollParliamentVotes(app_);
    auto anna_mails = mailsTo(anna);
    ASSERT_EQ(anna_mails.size(), 2u);
    for (const auto& m : anna_mails) {
        EXPECT_EQ(m.at("headers").at("List-Unsubscribe"), json::string("<" + links[anna] + ">"));
    }
    EXPECT_EQ(mailsTo(bert).size(), 1u);
}

TEST_F(WatcherTest, UnvotedDocumentsTouchNeitherLedgerNorMailer) {
    std::string anna = member("anna");
    // The second row has a vote text but no votes on either side. The text alone does not make a
    // document count as voted, so the poll returns before it consults the ledger.
    answer(documents({{"01.12.2026", "Ohne Abstimmung", "1/A", "", "", ""},
                      {"02.12.2026", "Auch nicht", "2/A", "", "", "Text"}}));
    pollParliamentVotes(app_);
    EXPECT_TRUE(mailsTo(anna).empty());
    EXPECT_EQ(ledger(), "");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(WatcherTest, AFailedMailDoesNotStopTheOthers) {
    // The middle member's address is the one expected to be refused. The watcher logs the failed
    // send, still marks the member as delivered and goes on, so the number reaches the ledger.
    std::string first = member("first"), second = member("refused-second"), third = member("third");
    answer(documents({{"01.12.2026", "Gesetz", "7/BNR", R"(["SPÖ"])", "", "angenommen"}}));
    pollParliamentVotes(app_);
    EXPECT_EQ(mailsTo(first).size(), 1u);
    EXPECT_EQ(mailsTo(third).size(), 1u);
    EXPECT_EQ(subject(mailsTo(third).at(0)), "1 neue parlamentarische Abstimmung");
    EXPECT_EQ(ledger(), "7/BNR");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    // The error comes first whichever thread sent the mail, because sendToEach joins its senders
    // before the closing INFO line is written.
    EXPECT_EQ(lines[0].rfind("ERROR ", 0), 0u);
    EXPECT_NE(lines[0].find(R"({"recipient":")" + second + R"("})"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], R"(INFO parl watcher: notified new votes {"count":"1"})");
    pollParliamentVotes(app_);  // not retried
    EXPECT_EQ(mailsTo(first).size(), 1u);
}

TEST_F(WatcherTest, MembersUnreadableMarksNothing) {
    std::string anna = member("anna");
    answer(documents({{"01.12.2026", "Gesetz", "8/BNR", "", R"(["FPÖ"])", ""}}));
    // With the table renamed the poll gets past FilterNew and fails on reading the members. It
    // returns before MarkNotified, so 8/BNR is still new when the table is back and the next poll
    // mails it.
    db_->Query("ALTER TABLE users RENAME TO users_away");
    pollParliamentVotes(app_);
    EXPECT_EQ(ledger(), "");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR ", 0), 0u) << lines[0];

    db_->Query("ALTER TABLE users_away RENAME TO users");
    pollParliamentVotes(app_);
    EXPECT_EQ(mailsTo(anna).size(), 1u);
    EXPECT_EQ(ledger(), "8/BNR");
}

TEST_F(WatcherTest, AFailingServiceLogsOneLinePerPoll) {
    std::string anna = member("anna");
    // A 503 with an HTML page and a 200 with an empty body both end as the same kind of error,
    // with the body appended to the message. The empty body therefore leaves nothing after the
    // colon.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {503, "<!DOCTYPE html><html><body>Wartungsarbeiten</body></html>"}, {200, ""}}) {
        answer(body, status);
        pollParliamentVotes(app_);
    }
    EXPECT_TRUE(mailsTo(anna).empty());
    EXPECT_EQ(ledger(), "");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"ERROR unexpected response (not JSON): "
                                        "<!DOCTYPE html><html><body>Wartungsarbeiten</body></html>",
                                        "ERROR unexpected response (not JSON): "}));
    // Nothing listens on this port, so here the connection fails, not the parsing. The two earlier
    // lines are still in the capture, so one more makes three.
    app_.Parliament =
        parliament::Client("http://127.0.0.1:" + std::to_string(parliament::testing::ClosedPort()));
    pollParliamentVotes(app_);
    EXPECT_EQ(logLines().size(), 3u);
    EXPECT_EQ(ledger(), "");
}

TEST_F(WatcherTest, DocumentsSharingANumberAreMailedTogether) {
    std::string anna = member("anna");
    // Two voted rows share 9/A. The ledger works by number and records it once, while the mail is
    // filled from the voted documents and takes both in list order. The count of 2 is therefore
    // one of documents, not of numbers.
    answer(documents({{"01.12.2026", "Erster Teil", "9/A", R"(["S"])", "", ""},
                      {"01.12.2026", "Ohne Stimmen", "10/A", "", "", ""},
                      {"02.12.2026", "Zweiter Teil", "9/A", "", R"(["V"])", ""}}));
    pollParliamentVotes(app_);
    auto mails = mailsTo(anna);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(subject(mails[0]), "2 neue parlamentarische Abstimmungen");
    std::string text = plain(mails[0]);
    size_t one = text.find("Erster Teil"), two = text.find("Zweiter Teil");
    EXPECT_TRUE(one != std::string::npos && two != std::string::npos && one < two) << text;
    EXPECT_EQ(ledger(), "9/A");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{R"(INFO parl watcher: notified new votes {"count":"2"})"}));
}

TEST_F(WatcherTest, WithoutMembersTheVotesAreStillRecorded) {
    // The first batch is empty, so the member loop ends at once and MarkNotified still runs. A
    // member who joins later is not mailed about 11/A.
    answer(documents({{"01.12.2026", "Gesetz", "11/A", R"(["S"])", "", ""}}));
    pollParliamentVotes(app_);
    EXPECT_EQ(ledger(), "11/A");
}

}  // namespace
}  // namespace molvan
