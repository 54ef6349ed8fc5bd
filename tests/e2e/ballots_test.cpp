// The public ballot box against the running server and its database: what the
// answer holds and leaves out, its pages, and recounts by the vote client,
// also after a row was changed behind the server's back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The result of one molvan-vote run. A status of -1 stands for a process that did not exit in
// time.
struct Recount {
    int status = -1;
    std::string out, err;
};

// One database, server and issue with 50 votes serve all tests of the suite. Tests that need other
// votes make their own issue with newIssue, so the counts for issue_ stay at kVoters.
class BallotsTest : public ::testing::Test {
  protected:
    // The recount test expects this number as literal text ("votes cast 50"), so change both
    // together. It also has to stay within 256, as the nonces below hold the voter's index in one
    // byte.
    static constexpr int kVoters = 50;

    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(db_->Dsn(),
                                           std::vector<std::string>{"-limiter-enabled=false"});
        // Must come before the first get(), whose default token is this member's.
        admin_ = SeedMembers(*db_, 1, "admin")[0];
        voters_ = SeedMembers(*db_, kVoters, "viewer");

        // The dates begin with "2026-", the text that the box's answer is later checked not to
        // contain.
        auto r =
            get("/v1/issues", "POST",
                R"({"title":"Box","description":"recount me","start_time":"2026-01-01T00:00:00Z",)"
                R"("end_time":"2026-02-01T00:00:00Z","options":["yes","no","abstain"]})");
        ASSERT_EQ(r.status, 201) << r.body;
        auto v = bj::parse(r.body);
        issue_ = v.at("issue").at("id").as_int64();
        for (const auto& o : v.at("options").as_array()) options_.push_back(o.at("id").as_int64());

        for (int i = 0; i < kVoters; ++i) {
            vote::Client c(server_->Url(""));
            c.SetToken(voters_[static_cast<size_t>(i)].token);
            // Remainders 0, 1 and 2 map to options 0, 1 and 0, so 33 votes go to the first option,
            // 17 to the second and none to the third. The tampering test relies on the empty third
            // option.
            const auto option = options_[static_cast<size_t>(i % 3 == 2 ? 0 : i % 3)];
            // The index in the nonce makes it different for each voter.
            auto ballot = vote::Prepare(c, issue_, option, {'b', static_cast<std::uint8_t>(i)});
            ASSERT_TRUE(ballot) << ballot.error().Message();
            ASSERT_TRUE(
                c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature));
        }
    }
    static void TearDownTestSuite() {
        // The server goes first, as it works on the database.
        server_.reset();
        db_.reset();
    }

    // Sends any method, not just GET. The default token is evaluated at each call, so it is the
    // admin's current one; pass "" to ask without a member.
    static HttpResponse get(const std::string& path, const std::string& method = "GET",
                            const std::string& body = "", const std::string& token = admin_.token) {
        return Fetch(ApiRequest(method, server_->Url(path), token, body));
    }
    // The query is appended as it is and has to bring its own "?".
    static std::string boxPath(const std::string& query = "") {
        return "/v1/issues/" + std::to_string(issue_) + "/ballots" + query;
    }
    static Recount recount(std::vector<std::string> args) {
        Process p(BinaryPath("molvan-vote"), args);
        Recount r;
        // The output is read after the wait, when the program has normally finished writing. A run
        // longer than 60 seconds gives -1, which matches no expected status.
        r.status = p.Wait(60s).value_or(-1);
        r.out = p.Stdout();
        r.err = p.Stderr();
        return r;
    }
    // Recounts issue_ over HTTP as the admin; further arguments such as -save go at the end.
    static Recount recountServer(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"recount",    "-url",   server_->Url(""),      "-token",
                                      admin_.token, "-issue", std::to_string(issue_)};
        args.insert(args.end(), more.begin(), more.end());
        return recount(args);
    }
    // Every key anywhere in a JSON value.
    static void keysOf(const bj::value& v, std::set<std::string>& keys) {
        // Goes down through objects and arrays; other values end the recursion. The set keeps a
        // key once, however many ballots repeat it.
        if (v.is_object()) {
            for (const auto& [k, item] : v.as_object()) {
                keys.insert(std::string(k));
                keysOf(item, keys);
            }
        } else if (v.is_array()) {
            for (const auto& item : v.as_array()) keysOf(item, keys);
        }
    }
    // Signatures are compared as bytes because base64 text sorts differently: '+' comes before 'A'
    // in ASCII but stands for 62, while 'A' stands for 0.
    static std::vector<std::uint8_t> unbase64(bj::string_view text) {
        static const std::string kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::vector<std::uint8_t> out;
        std::uint32_t acc = 0;
        int bits = 0;
        for (char c : text) {
            if (c == '=') break;
            acc = acc << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
            // Each character adds six bits, and a byte is taken off the top once eight are there.
            // "TWE=" gives 19, 22 and 4: after 22 there are 12 bits, so 77 goes out and 4 remain;
            // after 4 there are 10, so 97 goes out. Older bits left in acc are cut off by the
            // cast.
            if ((bits += 6) >= 8) out.push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
        }
        return out;
    }

    // Static because gtest builds a new fixture object for each test, while these live from
    // SetUpTestSuite to TearDownTestSuite.
    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
    static Member admin_;
    static std::vector<Member> voters_;
    static std::int64_t issue_;
    static std::vector<std::int64_t> options_;
};

std::unique_ptr<ScratchDatabase> BallotsTest::db_;
std::unique_ptr<Server> BallotsTest::server_;
Member BallotsTest::admin_;
std::vector<Member> BallotsTest::voters_;
std::int64_t BallotsTest::issue_ = 0;
std::vector<std::int64_t> BallotsTest::options_;

// No row id, no time, no member: only what a recount needs, in signature order.
TEST_F(BallotsTest, TheBoxHoldsBallotsInSignatureOrderAndNothingElse) {
    auto r = get(boxPath());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.body);
    std::set<std::string> keys;
    keysOf(v, keys);
    // Compares the whole set, so a key added anywhere in the answer fails the test until it is
    // listed here on purpose.
    EXPECT_EQ(keys, (std::set<std::string>{"ballot_box", "ballots", "issue_id", "key_fingerprint",
                                           "next_after", "nonce", "option_id", "signature",
                                           "signatures_issued", "votes_cast"}));
    // The key check cannot see a time hidden in the value of an allowed key; this looks at the raw
    // text.
    EXPECT_EQ(r.body.find("2026-"), std::string::npos);
    const auto& head = v.at("ballot_box");
    EXPECT_EQ(head.at("issue_id").as_int64(), issue_);
    EXPECT_EQ(head.at("key_fingerprint").as_string().size(), 64u);
    EXPECT_EQ(head.at("signatures_issued").as_int64(), kVoters);
    EXPECT_EQ(head.at("votes_cast").as_int64(), kVoters);
    // All 50 ballots fit on a page of the default size, so there is no next one.
    EXPECT_TRUE(v.at("next_after").is_null());

    const auto& ballots = v.at("ballots").as_array();
    ASSERT_EQ(ballots.size(), static_cast<size_t>(kVoters));
    std::vector<std::uint8_t> previous;
    for (const auto& b : ballots) {
        auto sig = unbase64(b.at("signature").as_string());
        // Vectors compare byte by byte, like bytea in the database. The empty start value is less
        // than any signature, and the strict comparison also rules out duplicates.
        EXPECT_LT(previous, sig);
        previous = std::move(sig);
    }
    // The same ballots as the table, yet not in the order they were cast.
    std::string in_box;
    // The comma after each signature, the last one included, matches the || ',' in the queries
    // below.
    for (const auto& b : ballots) in_box += std::string(b.at("signature").as_string()) + ",";
    const std::string by_id = db_->Query(
        "SELECT string_agg(encode(v.signature, 'base64'), ',' ORDER BY v.id) || ',' FROM votes v "
        "JOIN options o ON o.id = v.option_id WHERE o.issue_id = " +
        std::to_string(issue_));
    const std::string by_signature = db_->Query(
        "SELECT string_agg(encode(v.signature, 'base64'), ',' ORDER BY v.signature) || ',' FROM "
        "votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = " +
        std::to_string(issue_));
    auto unwrapped = [](std::string s) {  // encode() breaks base64 lines at 76 characters
        std::erase(s, '\n');
        return s;
    };
    EXPECT_EQ(in_box, unwrapped(by_signature));
    // The ids follow the order of casting. The two texts could be equal only if 50 signatures
    // happened to rise in just that order.
    EXPECT_NE(in_box, unwrapped(by_id));
}

TEST_F(BallotsTest, PagesFollowTheCursorAndBadInputIsRefused) {
    std::vector<std::string> walked;
    std::string after;
    // With 7 to a page, 50 ballots take eight pages: seven full ones and one with a single ballot.
    // The limit of 20 ends the walk if the cursor never becomes null, and the comparison below
    // then fails.
    for (int page = 0; page < 20; ++page) {
        auto r = get(boxPath("?page_size=7" + (after.empty() ? "" : "&after=" + after)));
        ASSERT_EQ(r.status, 200) << r.body;
        auto v = bj::parse(r.body);
        for (const auto& b : v.at("ballots").as_array()) {
            walked.emplace_back(b.at("signature").as_string());
        }
        if (v.at("next_after").is_null()) break;
        after = std::string(v.at("next_after").as_string());
    }
    std::vector<std::string> whole;
    // 100000 is the largest page size accepted; the cases below show 100001 refused.
    const auto one_page = bj::parse(get(boxPath("?page_size=100000")).body);
    for (const auto& b : one_page.at("ballots").as_array()) {
        whole.emplace_back(b.at("signature").as_string());
    }
    // Equal lists mean that no ballot was skipped or repeated at a page boundary. The size check
    // after it rules out that both are short in the same way.
    EXPECT_EQ(walked, whole);
    EXPECT_EQ(walked.size(), static_cast<size_t>(kVoters));

    struct Case {
        std::string path;
        long status;
        std::string field;  // the detail key of a 422
    };
    const std::string issue = std::to_string(issue_);
    const Case cases[] = {
        {"/v1/issues/0/ballots", 404, ""},
        {"/v1/issues/-1/ballots", 404, ""},
        {"/v1/issues/x/ballots", 404, ""},
        {"/v1/issues/999999/ballots", 404, ""},
        {boxPath("?page_size=0"), 422, "page_size"},
        {boxPath("?page_size=100001"), 422, "page_size"},
        {boxPath("?page_size=x"), 422, "page_size"},
        {boxPath("?after=zz"), 422, "after"},
        {boxPath("?after=abc"), 422, "after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Only the 422 cases name a field; the error's details must then have an entry for it.
        if (!c.field.empty()) {
            EXPECT_TRUE(bj::parse(r.body).at("error").at("details").as_object().contains(c.field));
        }
    }
    EXPECT_EQ(get(boxPath(), "GET", "", "").status, 401);
    EXPECT_EQ(get(boxPath(), "GET", "", voters_[0].token).status, 200);  // "issues:read"
}

// The recount of the server matches, and so does the recount of the saved box.
// A row changed in the database is found and named by its signature.
TEST_F(BallotsTest, RecountMatchesUntilARowIsTampered) {
    const std::string saved = ::testing::TempDir() + "/ballot-box.jsonl";
    // Leaves the box in a file for the offline recount, and must run before the row is changed
    // below.
    auto ok = recountServer({"-save", saved});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("recount matches"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("votes cast 50, ballots 50, valid 50"), std::string::npos) << ok.out;
    // Gets neither URL nor token, so the file alone has to be enough.
    auto offline = recount({"recount", "-file", saved});
    EXPECT_EQ(offline.status, 0) << offline.out << offline.err;
    // An unreadable file and a recount that does not match both exit with 1, which is why the
    // tampering below is also checked by its message.
    EXPECT_EQ(recount({"recount", "-file", saved + ".missing"}).status, 1);

    // A member who voted leaves: their signature stays counted.
    db_->Query("DELETE FROM users WHERE id = " + std::to_string(voters_[3].id));
    // The member removed is voters_[3]; the paging test signs in as voters_[0], who has to stay.
    EXPECT_EQ(recountServer().status, 0);

    // Moves the issue's first vote to the third option. Nobody voted for that one in
    // SetUpTestSuite, so the update is sure to change the row's option, while its signature still
    // belongs to the old one.
    const std::string moved = db_->Query(
        "UPDATE votes SET option_id = " + std::to_string(options_[2]) +
        " WHERE id = (SELECT min(v.id) FROM votes v JOIN options o ON o.id = v.option_id "
        "WHERE o.issue_id = " +
        std::to_string(issue_) + ") RETURNING encode(signature, 'hex')");
    ASSERT_EQ(moved.size() % 2, 0u);
    auto tampered = recountServer();
    EXPECT_EQ(tampered.status, 1) << tampered.out;
    // The message names a signature by its first 16 hex digits, that is 8 bytes.
    EXPECT_NE(tampered.err.find("(signature " + moved.substr(0, 16) + "…): counted for option " +
                                std::to_string(options_[2]) + " but signed for option"),
              std::string::npos)
        << tampered.err;
    EXPECT_NE(tampered.err.find("recount failed"), std::string::npos);
    std::remove(saved.c_str());
}

// A new issue with two options, made through the API: its id and option ids.
std::pair<std::int64_t, std::vector<std::int64_t>> newIssue(
    const std::function<HttpResponse(const std::string&, const std::string&, const std::string&)>&
        call,
    const std::string& title) {
    // The request goes through call because get() is a protected member of the fixture, which a
    // free function cannot reach. The title is put into the JSON unescaped, so it must not contain
    // quotes or backslashes.
    auto r = call("/v1/issues", "POST",
                  R"({"title":")" + title +
                      R"(","description":"d","start_time":"2026-01-01T00:00:00Z",)"
                      R"("end_time":"2026-02-01T00:00:00Z","options":["yes","no"]})");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = bj::parse(r.body);
    std::vector<std::int64_t> options;
    for (const auto& o : v.at("options").as_array()) options.push_back(o.at("id").as_int64());
    return {v.at("issue").at("id").as_int64(), options};
}

// The counts come from counters the inserts keep: 200 votes at once for the
// options of one issue must all be counted, none twice, on the issue and in
// the box's head.
TEST_F(BallotsTest, CountsStayExactUnderConcurrentVotes) {
    constexpr int kAtOnce = 200;
    auto call = [](const std::string& p, const std::string& m, const std::string& b) {
        return get(p, m, b);
    };
    const auto [issue, options] = newIssue(call, "Concurrent");
    const auto members = SeedMembers(*db_, kAtOnce, "viewer");
    std::vector<vote::Ballot> ballots;
    // Ballots are prepared one after the other, so that only the casts run at the same time.
    for (int i = 0; i < kAtOnce; ++i) {
        vote::Client c(server_->Url(""));
        c.SetToken(members[static_cast<size_t>(i)].token);
        // Each fifth voter takes the second option: 40 of 200, which leaves 160 for the first. The
        // index is spread over two bytes of the nonce, so it stays unique beyond 256 voters too.
        auto b =
            vote::Prepare(c, issue, options[i % 5 == 0 ? 1 : 0],
                          {'c', static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
        ASSERT_TRUE(b) << b.error().Message();
        ballots.push_back(std::move(*b));
    }
    std::atomic<bool> go{false};
    std::atomic<int> cast{0};
    std::vector<std::thread> voters;
    for (const vote::Ballot& b : ballots) {
        // The ballot is copied into the thread; go, cast and the rest are shared. The threads spin
        // until all of them exist, so that the casts overlap as much as possible.
        voters.emplace_back([&, b] {
            // This client gets no token: the cast has to succeed on the signed ballot alone.
            vote::Client c(server_->Url(""));
            while (!go) std::this_thread::yield();
            if (c.Cast(b.IssueID, b.OptionID, b.Nonce, b.Signature)) ++cast;
        });
    }
    go = true;
    for (auto& t : voters) t.join();
    // The counts below are exact only if each cast was accepted, so the test stops here otherwise.
    ASSERT_EQ(cast, kAtOnce);

    auto r = get("/v1/issues/" + std::to_string(issue));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto read = bj::parse(r.body);
    const auto& shown = read.at("options").as_array();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].at("vote_count").as_int64(), kAtOnce * 4 / 5);
    EXPECT_EQ(shown[1].at("vote_count").as_int64(), kAtOnce / 5);
    for (const auto& o : shown) {
        // Compares the count shown with the rows really stored, which tells a wrong counter from a
        // lost vote.
        EXPECT_EQ(std::to_string(o.at("vote_count").as_int64()),
                  db_->Query("SELECT count(*) FROM votes WHERE option_id = " +
                             std::to_string(o.at("id").as_int64())));
    }
    // One ballot is enough here, because the head counts the whole issue and not the page.
    auto box = bj::parse(get("/v1/issues/" + std::to_string(issue) + "/ballots?page_size=1").body);
    EXPECT_EQ(box.at("ballot_box").at("votes_cast").as_int64(), kAtOnce);
    EXPECT_EQ(box.at("ballot_box").at("signatures_issued").as_int64(), kAtOnce);
}

// A connection that asks for a large box and never reads, with a small
// receive buffer: the server's writes stall once the buffers are full.
int stalledReader(int port, const std::string& path, const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The buffer is set before connect, so the small window applies from the start of the
    // connection.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\n\r\n";
    // A request sent only in part counts as a failure. MSG_NOSIGNAL turns a closed connection into
    // an error result, where SIGPIPE would end the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it; until then the answer stays stuck.
    return fd;
}

// Readers that never read hold no database connection: with 50 of them
// stalled on a box far larger than the socket buffers (the pool has fewer
// connections), members still sign in, list issues and vote.
TEST_F(BallotsTest, StalledReadersLeaveThePoolToTheVote) {
    auto call = [](const std::string& p, const std::string& m, const std::string& b) {
        return get(p, m, b);
    };
    const auto [issue, options] = newIssue(call, "Large box");
    // 20,000 ballots, about 12 MB of answer (they need not verify to be listed).
    db_->Query("INSERT INTO votes (option_id, nonce, signature) SELECT " +
               std::to_string(options[0]) +
               ", '\\x00', decode(repeat(md5('stall' || g), 16), 'hex') "
               "FROM generate_series(1, 20000) g");
    // The page size covers all 20,000 rows, so each reader asks for the whole box at once. Each
    // inserted signature is 256 bytes (32 hex digits 16 times) and comes from a different number,
    // as the strict order check at the end needs.
    const std::string path = "/v1/issues/" + std::to_string(issue) + "/ballots?page_size=100000";
    std::vector<int> readers;
    for (int i = 0; i < 50; ++i) {
        const int fd = stalledReader(server_->Port(), path, admin_.token);
        ASSERT_GE(fd, 0);
        readers.push_back(fd);
    }
    std::this_thread::sleep_for(1s);  // every reader has its answer under way

    const auto member = SeedMembers(*db_, 1, "viewer")[0];
    EXPECT_EQ(get("/v1/users/me", "GET", "", member.token).status, 200);
    EXPECT_EQ(get("/v1/issues", "GET", "", member.token).status, 200);
    vote::Client c(server_->Url(""));
    c.SetToken(member.token);
    // The rows inserted above all belong to options[0], so this vote must be the only one for
    // options[1].
    auto ballot = vote::Prepare(c, issue, options[1], {'s'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    EXPECT_TRUE(c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature));
    EXPECT_EQ(
        db_->Query("SELECT count(*) FROM votes WHERE option_id = " + std::to_string(options[1])),
        "1");
    // Closed only after the vote has been counted, so that all checks above run while the readers
    // are stalled.
    for (int fd : readers) ::close(fd);

    // Read whole, the box runs over several batches of each option: all of
    // them, in signature order.
    auto whole = get(path);
    ASSERT_EQ(whole.status, 200);
    const auto box = bj::parse(whole.body);
    const auto& ballots = box.at("ballots").as_array();
    // The 20,000 inserted ballots and the one just cast for the other option, which has to be
    // merged in at its place by signature.
    EXPECT_EQ(ballots.size(), 20'001u);
    EXPECT_TRUE(box.at("next_after").is_null());
    std::vector<std::uint8_t> previous;
    for (const auto& b : ballots) {
        auto sig = unbase64(b.at("signature").as_string());
        // ASSERT stops at the first pair out of order instead of reporting up to thousands of
        // them.
        ASSERT_LT(previous, sig);
        previous = std::move(sig);
    }
}

}  // namespace
}  // namespace e2e
