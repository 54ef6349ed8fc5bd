// The vote's opt-in settings over the JSON API, each against a server of its
// own: the signature scheme of new issues, the voting period, hidden results,
// unlinkable rows, sealed keys and what the cast leaves in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Passed to -blind-scheme and compared with the key answer, so the spelling must be exactly the
// server's.
constexpr const char* kPSS = "rsabssa-sha384-pss-deterministic";

// A scratch database, a server with `settings` on it and an admin member.
struct Platform {
    // The order of these members matters: the server needs the DSN of a migrated database, and
    // destruction runs backwards, so the server is killed before its database is dropped.
    ScratchDatabase db;
    Server server;
    Member admin;

    explicit Platform(std::vector<std::string> settings)
        : server(db.Dsn(), withDefaults(std::move(settings))),
          admin(SeedMembers(db, 1, "admin")[0]) {}

    // The limiter is off for each Platform, so that a test's quick run of requests from one
    // address is not turned away by it.
    static std::vector<std::string> withDefaults(std::vector<std::string> settings) {
        settings.insert(settings.begin(), "-limiter-enabled=false");
        return settings;
    }

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& token = "", const std::string& body = "") const {
        return Fetch(ApiRequest(method, server.Url(path), token, body));
    }

    // A new issue with the options "yes" and "no": its id and option ids.
    std::pair<std::int64_t, std::vector<std::int64_t>> createIssue(
        const std::string& start = "2026-01-01T00:00:00Z",
        const std::string& end = "2099-01-01T00:00:00Z") const {
        // The default period runs to 2099, so an issue stays open unless the test moves its times.
        bj::object o{{"title", "Question"},
                     {"description", "a question"},
                     {"start_time", start},
                     {"end_time", end},
                     {"options", bj::array{"yes", "no"}}};
        auto r = call("POST", "/v1/issues", admin.token, bj::serialize(o));
        // ASSERT works only in functions that return void, so this is an EXPECT. After a refused
        // creation the at() lookups below throw and end the test.
        EXPECT_EQ(r.status, 201) << r.body;
        auto v = bj::parse(r.body);
        std::vector<std::int64_t> options;
        // The ids keep the order of the answer, and tests index by it: options[1] is expected at
        // place 1 again when the issue is read back.
        for (const auto& opt : v.at("options").as_array())
            options.push_back(opt.at("id").as_int64());
        return {v.at("issue").at("id").as_int64(), options};
    }

    HttpResponse patch(std::int64_t issue, const std::string& body) const {
        return call("PATCH", "/v1/issues/" + std::to_string(issue), admin.token, body);
    }
    // The page of the issue as the admin's browser gets it.
    HttpResponse page(const std::string& path) const {
        // The admin's one token serves both ways: as a bearer token for the API and as the session
        // cookie for the web pages.
        return Fetch(
            HttpRequest{.url = server.Url(path), .headers = {"Cookie: session=" + admin.token}});
    }
    // Each call seeds a new viewer, so two clients are two different members. A test that has to
    // act twice as the same member must hold on to one client.
    vote::Client client() const {
        vote::Client c(server.Url(""));
        c.SetToken(SeedMembers(db, 1, "viewer")[0].token);
        return c;
    }
    // Casts with an empty token: the ballot's nonce and signature are all that vouch for it, and
    // the request does not say which member voted. The path selects the API route or the web's
    // /votes.
    HttpResponse cast(const vote::Ballot& b, const std::string& path = "/v1/votes") const {
        bj::object o{{"issue_id", b.IssueID},
                     {"option_id", b.OptionID},
                     {"nonce", b64(b.Nonce)},
                     {"signature", b64(b.Signature)}};
        return call("POST", path, "", bj::serialize(o));
    }
    // Standard Base64 with padding. Three bytes form a 24-bit number that is cut into four 6-bit
    // digits. The single byte 'e' (0x65) gives 0x650000, whose first two digits are 25 and 16, and
    // '=' fills the two places without a byte: "ZQ==". Empty input gives an empty string.
    static std::string b64(const vote::Bytes& bytes) {
        static constexpr char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            const unsigned v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                               (i + 2 < bytes.size() ? bytes[i + 2] : 0);
            // Shifts bind tighter than &, so this reads (v >> 18) & 63.
            out += kDigits[v >> 18 & 63];
            out += kDigits[v >> 12 & 63];
            out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
            out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
        }
        return out;
    }

    // Returns the object by value, because the parsed document is a temporary that ends with the
    // return statement.
    bj::object publicKey(std::int64_t issue) const {
        auto r = call("GET", "/v1/issues/" + std::to_string(issue) + "/pubkey", admin.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return bj::parse(r.body).at("public_key").as_object();
    }
};

TEST(VoteSettings, BadSchemeIsACommandLineError) {
    // No port or DSN is given: the value has to be refused while the command line is read, with
    // status 2 and the reason on standard error. A start refused later, as in the sealed key test,
    // ends with 1.
    Process p(BinaryPath("molvan"), {"-blind-scheme", "pss"});
    ASSERT_EQ(p.Wait(10s), 2);
    EXPECT_NE(p.Stderr().find("must be raw or rsabssa-sha384-pss-deterministic"), std::string::npos)
        << p.Stderr();
}

// New issues take the server's scheme and keep it; the key answer names it
// only when it is not raw.
TEST(VoteSettings, AnIssueKeepsTheSchemeItWasCreatedWith) {
    std::int64_t raw_issue = 0;
    {
        Platform raw({});
        raw_issue = raw.createIssue().first;
        EXPECT_FALSE(raw.publicKey(raw_issue).contains("scheme"));
        EXPECT_EQ(raw.db.Query("SELECT scheme FROM issues WHERE id = " + std::to_string(raw_issue)),
                  "raw");
    }
    Platform pss({"-blind-scheme", kPSS});
    const auto issue = pss.createIssue().first;
    auto key = pss.publicKey(issue);
    EXPECT_EQ(key.at("scheme"), kPSS);
    EXPECT_EQ(key.at("e"), 65537);
    // A server started later with the default scheme signs it as created.
    Server later(pss.db.Dsn(), {"-limiter-enabled=false"});
    // Both servers share the database, so the admin's token is good here too. Platform::call
    // reaches only its own server, which is why this request is built by hand.
    auto again =
        Fetch(HttpRequest{.method = "GET",
                          .url = later.Url("/v1/issues/" + std::to_string(issue) + "/pubkey"),
                          .headers = {"Authorization: Bearer " + pss.admin.token}});
    EXPECT_EQ(bj::parse(again.body).at("public_key").at("scheme"), kPSS);
}

// The command-line client votes in the issue's scheme and the recount
// follows it; a raw issue on a server that now makes padded ones still works.
TEST(VoteSettings, VoteAndRecountInBothSchemes) {
    Platform p({"-blind-scheme", kPSS});
    const auto pss_issue = p.createIssue();
    // An issue from before the setting: raw, as an older server left it.
    const auto raw_issue = p.createIssue();
    // The scheme is kept in the issue's row, so changing the row is enough. It has to happen
    // before the first vote, as signatures made under one scheme would not verify under the other.
    p.db.Query("UPDATE issues SET scheme = 'raw' WHERE id = " + std::to_string(raw_issue.first));
    for (const auto& [issue, options] : {pss_issue, raw_issue}) {
        const std::string scheme =
            p.db.Query("SELECT scheme FROM issues WHERE id = " + std::to_string(issue));
        SCOPED_TRACE(scheme);
        for (int voter = 0; voter < 3; ++voter) {
            // Each voter is a newly seeded member. Voter 0 takes options[0], voters 1 and 2 take
            // options[1], so each box ends up with three ballots split one to two, the "valid 3"
            // that the recount must report.
            const auto member = SeedMembers(p.db, 1, "viewer")[0];
            Process vote(
                BinaryPath("molvan-vote"),
                {"-url", p.server.Url(""), "-token", member.token, "-issue", std::to_string(issue),
                 "-option", std::to_string(options[voter == 0 ? 0 : 1]), "-v"});
            ASSERT_EQ(vote.Wait(30s), 0) << vote.Stderr();
            // The server's setting is the padded scheme for both issues, so seeing "scheme raw"
            // for the second shows that the client followed the issue and not the server.
            EXPECT_NE(vote.Stderr().find("scheme " + scheme), std::string::npos) << vote.Stderr();
        }
        Process recount(BinaryPath("molvan-vote"),
                        {"recount", "-url", p.server.Url(""), "-token", p.admin.token, "-issue",
                         std::to_string(issue)});
        ASSERT_EQ(recount.Wait(30s), 0) << recount.Stdout() << recount.Stderr();
        // The exit status alone would not show that ballots were counted, so the text is checked
        // for the match and for the number of valid ballots.
        EXPECT_NE(recount.Stdout().find("recount matches"), std::string::npos);
        EXPECT_NE(recount.Stdout().find("valid 3"), std::string::npos) << recount.Stdout();
    }
    // Random nonces are 32 bytes unless told otherwise.
    EXPECT_EQ(p.db.Query("SELECT string_agg(DISTINCT length(nonce)::text, ',') FROM votes"), "32");
}

TEST(VoteSettings, VoteClientHelpNamesItsSubcommands) {
    // Asking for help is no error, so the status is 0, yet the text goes to standard error and is
    // looked for there.
    Process help(BinaryPath("molvan-vote"), {"-h"});
    ASSERT_EQ(help.Wait(10s), 0);
    for (const char* want : {" recount [flags]", "cast one vote", "-nonce-bytes int"}) {
        EXPECT_NE(help.Stderr().find(want), std::string::npos) << want << "\n" << help.Stderr();
    }
}

TEST(VoteSettings, TheVotingPeriodIsEnforcedWhenAskedFor) {
    Platform p({"-enforce-voting-period"});

    // A period that ends before it starts, on creation and on change.
    bj::object bad{{"title", "Backwards"},
                   {"description", "a question"},
                   {"start_time", "2030-01-02T00:00:00Z"},
                   {"end_time", "2030-01-01T00:00:00Z"},
                   {"options", bj::array{"yes", "no"}}};
    // Sent directly, since createIssue expects 201 and reads ids from the answer.
    auto created = p.call("POST", "/v1/issues", p.admin.token, bj::serialize(bad));
    EXPECT_EQ(created.status, 422);
    EXPECT_EQ(bj::parse(created.body).at("error").at("details").at("end_time"),
              "must not be before start_time");
    // The period starts in 2098, so this issue exists but is not open yet.
    const auto [issue, options] = p.createIssue("2098-01-01T00:00:00Z", "2099-01-01T00:00:00Z");
    // Only the end is sent, so the server has to compare it with the stored start: 2097 lies
    // before 2098.
    auto changed = p.patch(issue, R"({"end_time": "2097-01-01T00:00:00Z"})");
    EXPECT_EQ(changed.status, 422) << changed.body;

    // Before the start: no signature, and the member's request is not spent.
    const auto member = p.client();
    // The same client asks again once the issue is open. A second p.client() would be another
    // member and would say nothing about whether this one's request was spent.
    auto early = vote::Prepare(member, issue, options[0], {'e'});
    ASSERT_FALSE(early);
    // As gives null when the error is of another kind, so the cast is checked before Status and
    // Code are read.
    const auto* failure = early.error().As<vote::ApiFailure>();
    ASSERT_NE(failure, nullptr) << early.error().Message();
    EXPECT_EQ(failure->Status, 409);
    EXPECT_EQ(failure->Code, 4094);
    // An empty blind_signs shows that the refusal came before anything was recorded for the
    // member.
    EXPECT_EQ(p.db.Query("SELECT count(*) FROM blind_signs"), "0");

    // Open: signed; then after the end, the cast is refused on both routes.
    ASSERT_EQ(p.patch(issue, R"({"start_time": "2020-01-01T00:00:00Z"})").status, 200);
    // The start is now 2020 and the end still 2099, so the present lies inside the period and the
    // earlier request can be repeated with success.
    auto ballot = vote::Prepare(member, issue, options[0], {'e'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    // 2021 is after the new start of 2020, so the change passes the order check, and it is past,
    // so the issue is closed with a signed ballot still uncast.
    ASSERT_EQ(p.patch(issue, R"({"end_time": "2021-01-01T00:00:00Z"})").status, 200);
    auto late = p.cast(*ballot);
    EXPECT_EQ(late.status, 409) << late.body;
    // The same code as before the start: 4094 stands for both sides of the period.
    EXPECT_EQ(ErrorCode(late), 4094);
    auto late_web = p.cast(*ballot, "/votes");
    EXPECT_EQ(late_web.status, 409) << late_web.body;
    // The web route is checked by its German message for the reader, the API route by its number.
    EXPECT_NE(late_web.body.find("Die Abstimmung ist nicht offen"), std::string::npos)
        << late_web.body;
    EXPECT_EQ(p.db.Query("SELECT count(*) FROM votes"), "0");

    // Reopening the issue lets the very same ballot through, which shows that the two refusals
    // neither used up its nonce nor stored it.
    ASSERT_EQ(p.patch(issue, R"({"end_time": "2099-01-01T00:00:00Z"})").status, 200);
    EXPECT_EQ(p.cast(*ballot).status, 201);
}

TEST(VoteSettings, ResultsStayHiddenUntilTheEnd) {
    Platform p({"-hide-results-until-end"});
    const auto [issue, options] = p.createIssue();
    // A vote is cast before anything is read; with an empty box, a hidden result could not be told
    // from a count of zero.
    auto ballot = vote::Prepare(p.client(), issue, options[1], {'h'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    ASSERT_EQ(p.cast(*ballot).status, 201);
    const std::string path = "/v1/issues/" + std::to_string(issue);

    auto read = p.call("GET", path, p.admin.token);
    ASSERT_EQ(read.status, 200);
    // The whole body is searched, so the field has to be absent, not merely zero or null.
    EXPECT_EQ(read.body.find("vote_count"), std::string::npos) << read.body;
    auto box = p.call("GET", path + "/ballots", p.admin.token);
    EXPECT_EQ(box.status, 409);
    EXPECT_EQ(ErrorCode(box), 4095);
    // The web's copy of the ballot box must be closed as well, or it would give away what the API
    // holds back.
    auto web_box = p.page("/issues/" + std::to_string(issue) + "/ballots");
    EXPECT_EQ(web_box.status, 409);
    EXPECT_EQ(ErrorCode(web_box), 4095);
    auto page = p.page("/issues/" + std::to_string(issue));
    EXPECT_EQ(page.status, 200);
    // This is how the page shows a count of one. The last check of the test finds the same text
    // after the end, so its absence here is not just a wrong search string.
    EXPECT_EQ(page.body.find(">1</span>"), std::string::npos);

    // Once the end has passed, everything is there.
    ASSERT_EQ(p.patch(issue, R"({"end_time": "2026-06-01T00:00:00Z"})").status, 200);
    // The new end still lies after the default start, and the server's clock has to be past it for
    // the results to open.
    auto after = bj::parse(p.call("GET", path, p.admin.token).body);
    // Place 1 is the option voted for, with the single vote cast above.
    EXPECT_EQ(after.at("options").at(1).at("vote_count"), 1);
    EXPECT_EQ(p.call("GET", path + "/ballots", p.admin.token).status, 200);
    EXPECT_NE(p.page("/issues/" + std::to_string(issue)).body.find(">1</span>"), std::string::npos);
}

// A seal file of 32 random bytes in the test's temporary directory.
std::string sealFile(const std::string& name) {
    // The name must differ between files that one test uses side by side, since an existing file
    // is overwritten with a new key.
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(32, '\0');
    random.read(key.data(), 32);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a server is given its path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << key;
    return path;
}

// How many stored issue keys hold PEM text: a dump of issues shows them.
std::string pemKeys(const ScratchDatabase& db) {
    // PEM private keys carry these words in their header line in the clear. The column is bytea,
    // so the text is cast to search it, and the count comes back as a string such as "2".
    return db.Query(
        "SELECT count(*) FROM issues WHERE position('PRIVATE KEY'::bytea IN rsa_private_pem) > 0");
}

TEST(VoteSettings, SealedKeysSignAndNeverLieInTheDatabaseAsPEM) {
    const std::string seal = sealFile("seal.key");
    Platform p({"-key-seal-file", seal});
    const auto [issue, options] = p.createIssue();
    // Needed further down as the issue that receives the first one's key.
    const auto second = p.createIssue();
    EXPECT_EQ(pemKeys(p.db), "0");
    auto ballot = vote::Prepare(p.client(), issue, options[0], {'s'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    EXPECT_EQ(p.cast(*ballot).status, 201);

    // A sealed key moved onto another issue does not open there: 500, no signature.
    p.db.Query(
        "UPDATE issues SET rsa_private_pem = (SELECT rsa_private_pem FROM issues WHERE id = " +
        std::to_string(issue) + ") WHERE id = " + std::to_string(second.first));
    // The second issue's row now holds the first one's sealed key. The seal file is right, so the
    // failure shows that a sealed key is bound to its issue.
    auto moved = vote::Prepare(p.client(), second.first, second.second[0], {'m'});
    ASSERT_FALSE(moved);
    ASSERT_NE(moved.error().As<vote::ApiFailure>(), nullptr);
    EXPECT_EQ(moved.error().As<vote::ApiFailure>()->Status, 500);
    // The log line may reach standard output after the answer.
    EXPECT_TRUE(p.server.Proc().WaitForStdout("open sealed private key", 10s));

    // Without the file, or with another one, the server does not start.
    struct Case {
        // The label shown in a failure; args are added to the command line, and says is the reason
        // expected in the output.
        const char* what;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"no seal file", {}, "the database holds sealed issue keys"},
        {"another seal file", {"-key-seal-file", sealFile("other.key")}, "does not open issue"},
        {"a short seal file", {"-key-seal-file", "/dev/null"}, "must be exactly 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Started as a bare Process because Server's constructor waits for an answer and throws
        // when the program exits, which is the outcome wanted here. The first server still runs on
        // this database, so the refusal needs a port of its own to be about the key alone.
        std::vector<std::string> args = {"-port", std::to_string(FreePort()), "-db-dsn",
                                         p.db.Dsn()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process refused(BinaryPath("molvan"), args);
        // Status 1 and a FATAL line on standard output, where the log goes. /dev/null reads as an
        // empty file, hence the complaint about 32 bytes.
        ASSERT_EQ(refused.Wait(15s), 1) << refused.Stdout();
        EXPECT_NE(refused.Stdout().find(c.says), std::string::npos) << refused.Stdout();
        EXPECT_NE(refused.Stdout().find("FATAL"), std::string::npos);
    }
}

// The keys of a database made without sealing are sealed in place; votes go
// on with them under the same file.
TEST(VoteSettings, SealKeysSealsTheStoredKeysOnce) {
    // Declared outside the block below, because the database has to outlive the plain server and
    // serve the sealed one later. Platform would tie the two together.
    ScratchDatabase db;
    std::int64_t issue = 0;
    std::vector<std::int64_t> options;
    {
        Server plain(db.Dsn(), {"-limiter-enabled=false"});
        const auto admin = SeedMembers(db, 1, "admin")[0];
        bj::object o{{"title", "Old"},
                     {"description", "a question"},
                     {"start_time", "2026-01-01T00:00:00Z"},
                     {"end_time", "2099-01-01T00:00:00Z"},
                     {"options", bj::array{"yes", "no"}}};
        // Two issues give the script a count to report; issue and options keep the values of the
        // second, which is voted on at the end.
        for (int i = 0; i < 2; ++i) {
            auto r = Fetch(HttpRequest{.method = "POST",
                                       .url = plain.Url("/v1/issues"),
                                       .headers = {"Authorization: Bearer " + admin.token,
                                                   "Content-Type: application/json"},
                                       .body = bj::serialize(o)});
            ASSERT_EQ(r.status, 201) << r.body;
            auto v = bj::parse(r.body);
            issue = v.at("issue").at("id").as_int64();
            options = {v.at("options").at(0).at("id").as_int64(),
                       v.at("options").at(1).at("id").as_int64()};
        }
    }
    // Shows that the search does find plain keys, so the 0 after sealing means something.
    EXPECT_EQ(pemKeys(db), "2");
    const std::string seal = sealFile("stored.key");
    // Returns a pointer because a Process can be neither copied nor moved. It waits for the script
    // to end, so that the output is complete when a caller compares it.
    auto run = [&](const std::string& file) {
        auto p = std::make_unique<Process>(
            "scripts/seal-keys",
            std::vector<std::string>{"-db-dsn", db.Dsn(), "-key-seal-file", file},
            std::vector<std::string>{"MOLVAN_BIN=" + BinaryPath("molvan")});
        p->Wait(30s);
        return p;
    };
    auto first = run(seal);
    EXPECT_EQ(first->Stdout(), "sealed 2 issue keys\n") << first->Stderr();
    EXPECT_EQ(pemKeys(db), "0");
    // A second run finds the keys sealed already and leaves them alone; sealing them twice would
    // make them unreadable to the server.
    EXPECT_EQ(run(seal)->Stdout(), "sealed 0 issue keys\n");
    // A file with another key must be refused even though nothing is left to seal, or a mistaken
    // path would go unnoticed.
    auto wrong = run(sealFile("wrong.key"));
    EXPECT_EQ(wrong->Wait(1s), 1);
    EXPECT_NE(wrong->Stderr().find("does not open"), std::string::npos) << wrong->Stderr();

    Server sealed(db.Dsn(), {"-limiter-enabled=false", "-key-seal-file", seal});
    vote::Client c(sealed.Url(""));
    c.SetToken(SeedMembers(db, 1, "viewer")[0].token);
    // The vote needs the stored key to be opened for signing, so it shows that sealing in place
    // kept the key intact.
    auto ballot = vote::Prepare(c, issue, options[1], {'o'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    EXPECT_TRUE(c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature));
}

// Every cast answer, a failing one included, and the web's cast with a
// session and a browser's headers: no log line names the client, its session
// or its agent, and an error line carries only the method and the target.
TEST(VoteSettings, TheCastLeavesNoTraceOfItsSenderInTheLog) {
    Platform p({});
    const auto [issue, options] = p.createIssue();
    auto ballot = vote::Prepare(p.client(), issue, options[0], {'l'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    // A member other than the one who prepared the ballot; the token is sent as a cookie and then
    // searched for in the log.
    const std::string session = SeedMembers(p.db, 1, "viewer")[0].token;
    const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) cast-log-test";
    // Sends what could identify a sender: a session, an agent and a forwarded address. That
    // address belongs to a range reserved for documentation, so finding it in the log can only
    // come from this header.
    auto send = [&](const std::string& path, const std::string& body) {
        return Fetch(
            HttpRequest{.method = "POST",
                        .url = p.server.Url(path),
                        .headers = {"Content-Type: application/json", "User-Agent: " + agent,
                                    "Cookie: session=" + session, "X-Forwarded-For: 192.0.2.7"},
                        .body = body});
    };
    bj::object o{{"issue_id", issue},
                 {"option_id", options[0]},
                 {"nonce", Platform::b64(ballot->Nonce)},
                 {"signature", Platform::b64(ballot->Signature)}};
    const std::string good = bj::serialize(o);
    EXPECT_EQ(send("/v1/votes", good).status, 201);
    // The same ballot again is a repeat on either route, since both write to the same votes.
    EXPECT_EQ(send("/v1/votes", good).status, 409);
    EXPECT_EQ(send("/votes", good).status, 409);
    EXPECT_EQ(send("/v1/votes", "{").status, 400);
    // Well-formed Base64 for a single zero byte, but the signature was made for the nonce 'l', so
    // the ballot reads correctly and still fails.
    o["nonce"] = "AA==";
    EXPECT_EQ(send("/v1/votes", bj::serialize(o)).status, 422);
    // A store that fails: the answer is 500 and the error is logged.
    p.db.Query("ALTER TABLE votes ADD CONSTRAINT refuse_all CHECK (option_id < 0) NOT VALID");
    // The constraint now refuses new rows with a positive option id, while NOT VALID lets the vote
    // already stored stand. A fresh ballot with its own nonce and signature is needed, so that the
    // store is what fails.
    auto other = vote::Prepare(p.client(), issue, options[1], {'m'});
    ASSERT_TRUE(other) << other.error().Message();
    o["option_id"] = options[1];
    o["nonce"] = Platform::b64(other->Nonce);
    o["signature"] = Platform::b64(other->Signature);
    EXPECT_EQ(send("/v1/votes", bj::serialize(o)).status, 500);
    EXPECT_EQ(send("/votes", bj::serialize(o)).status, 500);

    // The logger writes through a queue: both error lines may follow the answers.
    std::string log;
    // Counts the lines that carry a request_url until both have arrived. After ten seconds it goes
    // on with what there is and lets the checks below report it.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        log = p.server.Proc().Stdout();
        int seen = 0;
        for (size_t at = log.find("request_url"); at != std::string::npos;
             at = log.find("request_url", at + 1)) {
            ++seen;
        }
        if (seen >= 2 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream lines(log);
    int errors = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        SCOPED_TRACE(line);
        // The search covers each line since the server started, not just those about casts. The
        // agent is looked for whole and by its last part, so a shortened form is caught too.
        for (const std::string& trace : {std::string("127.0.0.1"), std::string("192.0.2.7"),
                                         session, agent, std::string("cast-log-test")}) {
            EXPECT_EQ(line.find(trace), std::string::npos) << trace;
        }
        auto v = bj::parse(line).as_object();
        if (const auto* props = v.if_contains("properties");
            props != nullptr && props->as_object().contains("request_url")) {
            ++errors;
            // An allow list: a property added to error lines later fails here, even if its value
            // matches none of the traces above.
            for (const auto& [key, value] : props->as_object()) {
                EXPECT_TRUE(key == "request_method" || key == "request_url") << key;
            }
        }
    }
    // Exactly the two 500 answers; the 400, 409 and 422 refusals must not leave a line with their
    // target.
    EXPECT_EQ(errors, 2) << log;
}

TEST(VoteSettings, UnlinkableVotesKeepOnlyTheDayAndRandomIds) {
    Platform p({"-unlinkable-votes"});
    const auto [issue, options] = p.createIssue();
    std::vector<vote::Ballot> ballots;
    for (int i = 0; i < 8; ++i) {
        // Eight members with the one-byte nonces 0 to 7 and alternating options, all signed before
        // the first cast.
        auto b = vote::Prepare(p.client(), issue, options[i % 2], {static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(b) << b.error().Message();
        ballots.push_back(std::move(*b));
    }
    std::vector<std::string> ids;
    for (const auto& b : ballots) {
        ASSERT_EQ(p.cast(b).status, 201);
        // The row is found by its nonce, written as a bytea hex literal: nonce 5 becomes '\x05'.
        ids.push_back(p.db.Query("SELECT id FROM votes WHERE nonce = '\\x" + vote::Hex(b.Nonce) +
                                 "'::bytea"));
        // One pause is enough: times kept to the second would now differ between the first vote
        // and the rest, and the DISTINCT count below would be 2.
        if (ids.size() == 1) std::this_thread::sleep_for(1100ms);  // a second apart
    }
    // All of one day, at midnight; blind signatures too.
    EXPECT_EQ(p.db.Query("SELECT count(DISTINCT created) FROM votes"), "1");
    EXPECT_EQ(p.db.Query("SELECT count(*) FROM votes WHERE created <> date_trunc('day', created)"),
              "0");
    EXPECT_EQ(p.db.Query("SELECT count(DISTINCT created) FROM blind_signs"), "1");
    EXPECT_EQ(
        p.db.Query("SELECT count(*) FROM blind_signs WHERE created <> date_trunc('day', created)"),
        "0");
    // Random positive ids, not the sequence's, in no order of casting.
    std::vector<long long> numbers;
    // Converted to numbers because text sorts differently: "10" comes before "9".
    for (const auto& id : ids) numbers.push_back(std::stoll(id));
    // The ids are in casting order, so a sequence would be sorted. Eight random ones fall into
    // ascending order in one of 8! = 40320 cases.
    EXPECT_FALSE(std::is_sorted(numbers.begin(), numbers.end()));
    // A sequence in a new database would still be at single digits after eight votes.
    for (long long n : numbers) EXPECT_GT(n, 1'000'000'000LL);
    // The box and the counts are as ever.
    auto read = bj::parse(p.call("GET", "/v1/issues/" + std::to_string(issue), p.admin.token).body);
    // Ballots 0, 2, 4 and 6 chose the first option, which makes four.
    EXPECT_EQ(read.at("options").at(0).at("vote_count"), 4);
}

}  // namespace
}  // namespace e2e
