// Issues and the anonymous vote over the JSON API, against the running server
// and its database: the guards, every answer of the endpoints, the vote client
// routine, and the races that the database decides.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "internal/data/users.hpp"
#include "platform/json/encode.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/members.hpp"
#include "tests/e2e/support/process.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The result is spliced into hand-built JSON as it stands, so callers add no quotes of their own:
// b64({1}) gives "AQ==" with the quotes included. The encoder's result is dereferenced without a
// check.
std::string b64(const vote::Bytes& bytes) {
    return *platform::json::Encode(platform::json::Bytes(bytes));  // quoted
}

// Adds one to a big-endian number by carrying from the last byte towards the first. {0x01, 0xff}
// becomes {0x02, 0x00}. An input of nothing but 0xff bytes falls out of the loop as zeros and
// gains a leading 1, so {0xff} becomes {0x01, 0x00}. The argument is a copy, so the caller's
// modulus stays as it was.
vote::Bytes plusOne(vote::Bytes n) {
    for (auto it = n.rbegin(); it != n.rend(); ++it) {
        if (++*it != 0) return n;
    }
    n.insert(n.begin(), 1);
    return n;
}

// One server, one database and one admin serve the whole suite, and rows left by a test remain for
// those after it. Tests therefore create their own issues and voters, and compare exact lists only
// where a search word narrows them to their own rows.
class IssuesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The order matters: the server needs the database's DSN, and members() writes through
        // db_. The limiter is switched off so that rate limiting cannot change the statuses that
        // the concurrent tests tally.
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(db_->Dsn(),
                                           std::vector<std::string>{"-limiter-enabled=false"});
        admin_ = members(1, "admin")[0];
    }
    static void TearDownTestSuite() {
        // The server goes first because it is still working on the database that the next line
        // drops.
        server_.reset();
        db_.reset();
    }

    // An empty role makes a member without one. A negative validity such as "-1 hour" makes a
    // token that has already expired, which lets the tests reach the expiry answers without
    // waiting.
    static std::vector<Member> members(int n, const std::string& role, bool activated = true,
                                       const std::string& validity = "1 day") {
        return SeedMembers(*db_, n, role, activated, validity);
    }
    // Seeds a new member on each call. A member gets a single blind signature per issue, so a test
    // that needs another signature on the same issue needs another viewer.
    static Member viewer() { return members(1, "viewer")[0]; }

    // With the default empty token the request is answered as an anonymous one, which the guard
    // table relies on for its 4013 rows.
    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& token = "", const std::string& body = "") {
        return Fetch(ApiRequest(method, server_->Url(path), token, body));
    }
    static bj::value parse(const HttpResponse& r) {
        // The error_code overload keeps a malformed body from throwing. It yields a null value
        // instead, which errorPart turns into "no error part", so the caller's own expectation
        // fails rather than the parser.
        boost::system::error_code ec;
        auto v = bj::parse(r.body, ec);
        return ec ? bj::value() : v;
    }
    // A member of the error envelope's body, or null.
    static bj::value errorPart(const HttpResponse& r, const char* key) {
        auto v = parse(r);
        const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
        const auto* part = e != nullptr ? e->as_object().if_contains(key) : nullptr;
        return part != nullptr ? *part : bj::value();
    }
    static std::int64_t errorCode(const HttpResponse& r) {
        // Zero stands for "no numeric code" and covers success answers, unreadable bodies and
        // errors sent without a code. Tables that expect 0 therefore check that the code is
        // absent.
        auto code = errorPart(r, "code");
        return code.is_int64() ? code.as_int64() : 0;
    }
    static std::string detail(const HttpResponse& r, const std::string& key) {
        auto details = errorPart(r, "details");
        // A missing details object and a missing key both give an empty string. That cannot equal
        // the non-empty messages the tests expect, so an absent fault shows up as a mismatch
        // instead of an exception.
        const auto* d = details.is_object() ? &details : nullptr;
        if (d == nullptr || !d->as_object().contains(key)) return "";
        return std::string(d->at(key).as_string());
    }

    static std::string issueBody(const std::string& title, const std::vector<std::string>& labels,
                                 const std::string& description = "a question") {
        // The two times are written differently on purpose of the checks: the end time has a
        // +01:00 offset, and the creation test expects it back with that offset rather than
        // converted to UTC.
        bj::object o{{"title", title},
                     {"description", description},
                     {"start_time", "2026-01-01T00:00:00Z"},
                     {"end_time", "2026-02-01T00:00:00+01:00"}};
        bj::array options;
        for (const auto& l : labels) options.emplace_back(l);
        o["options"] = std::move(options);
        return bj::serialize(o);
    }
    // A new issue; its id and option ids in order.
    static std::pair<std::int64_t, std::vector<std::int64_t>> createIssue(
        const std::string& title, const std::vector<std::string>& labels = {"yes", "no"}) {
        auto r = call("POST", "/v1/issues", admin_.token, issueBody(title, labels));
        // EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function that returns one. After a refused creation the lookups below
        // throw, which ends the calling test.
        EXPECT_EQ(r.status, 201) << r.body;
        auto v = parse(r);
        std::vector<std::int64_t> options;
        for (const auto& o : v.at("options").as_array()) options.push_back(o.at("id").as_int64());
        return {v.at("issue").at("id").as_int64(), options};
    }
    static vote::Client client(const Member& m) {
        // The seeded token is set directly, so these clients skip the sign-in step. Only the
        // client routine test goes through SignIn.
        vote::Client c(server_->Url(""));
        c.SetToken(m.token);
        return c;
    }
    // Posts a vote without the client library, so that a test can pair a signature with the wrong
    // option, nonce or issue. No token is sent. The status is returned for tallying, and the error
    // code is written only when the caller passes a place for it.
    static long castRaw(std::int64_t issue, std::int64_t option, const vote::Bytes& nonce,
                        const vote::Bytes& signature, std::int64_t* code = nullptr) {
        auto r = call("POST", "/v1/votes", "",
                      R"({"issue_id":)" + std::to_string(issue) + R"(,"option_id":)" +
                          std::to_string(option) + R"(,"nonce":)" + b64(nonce) +
                          R"(,"signature":)" + b64(signature) + "}");
        if (code != nullptr) *code = errorCode(r);
        return r.status;
    }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
    static Member admin_;
};

std::unique_ptr<ScratchDatabase> IssuesTest::db_;
std::unique_ptr<Server> IssuesTest::server_;
Member IssuesTest::admin_;

TEST_F(IssuesTest, CreateThenReadWithOptionsInOrderAndZeroCounts) {
    // The label of three spaces must be accepted and come back untrimmed. Only a label of zero
    // length counts as empty, as the refusal table shows.
    auto r = call("POST", "/v1/issues", admin_.token,
                  issueBody("Four day week", {"yes", "   ", "no", "later"}));
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = parse(r);
    const auto id = v.at("issue").at("id").as_int64();
    EXPECT_EQ(r.Header("Location"), "/v1/issues/" + std::to_string(id));
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(v.at("issue").at("end_time"), "2026-02-01T00:00:00+01:00");
    EXPECT_FALSE(v.at("issue").as_object().contains("can_vote"));
    std::vector<std::string> labels;
    // Starting from 0 makes the comparison also require a positive first id. Strictly rising ids
    // in answer order show that the options were stored in the order they were sent.
    std::int64_t last = 0;
    for (const auto& o : v.at("options").as_array()) {
        labels.emplace_back(o.at("label").as_string());
        EXPECT_GT(o.at("id").as_int64(), last);
        last = o.at("id").as_int64();
        EXPECT_EQ(o.at("issue_id").as_int64(), id);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"yes", "   ", "no", "later"}));

    const auto member = viewer();
    auto read = call("GET", r.Header("Location"), member.token);
    ASSERT_EQ(read.status, 200) << read.body;
    auto rv = parse(read);
    EXPECT_EQ(rv.at("issue").at("title"), "Four day week");
    EXPECT_EQ(rv.at("issue").at("can_vote"), true);
    EXPECT_EQ(rv.at("issue").at("version"), 1);
    // The issue detail must not carry key material under either spelling. The public half is
    // fetched from the pubkey route further down.
    for (const char* hidden : {"n", "e", "private_pem", "N", "PrivatePem"}) {
        EXPECT_FALSE(rv.at("issue").as_object().contains(hidden)) << hidden;
    }
    ASSERT_EQ(rv.at("options").as_array().size(), 4U);
    for (const auto& o : rv.at("options").as_array()) EXPECT_EQ(o.at("vote_count"), 0);
    // The key order of an issue detail: the issue's own keys, then can_vote.
    EXPECT_LT(read.body.find("\"version\""), read.body.find("\"can_vote\""));

    // Two issues are compared because each must have a modulus of its own. The expected 512
    // lower-case hex digits are 512 * 4 = 2048 bits.
    auto k1 = parse(call("GET", "/v1/issues/" + std::to_string(id) + "/pubkey", member.token));
    const auto other = createIssue("Another key").first;
    auto k2 = parse(call("GET", "/v1/issues/" + std::to_string(other) + "/pubkey", member.token));
    const std::string n(k1.at("public_key").at("n").as_string());
    EXPECT_EQ(n.size(), 512U);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(k1.at("public_key").at("e"), 65537);
    EXPECT_NE(k1.at("public_key").at("n"), k2.at("public_key").at("n"));
}

TEST_F(IssuesTest, GuardsOnTheIssueRoutes) {
    // Each member lacks one thing. The inactive and the expired member are admins, so their
    // refusals cannot be put down to a missing role.
    const auto plain = members(1, "")[0];
    const auto inactive = members(1, "admin", false)[0];
    const auto expired = members(1, "admin", true, "-1 hour")[0];
    const auto member = viewer();
    struct Case {
        std::string what, method, path, token;
        long status;
        std::int64_t code;
    } cases[] = {
        {"anonymous read", "GET", "/v1/issues", "", 401, 4013},
        {"anonymous create", "POST", "/v1/issues", "", 401, 4013},
        {"expired token", "GET", "/v1/issues", expired.token, 401, 4012},
        {"not activated", "GET", "/v1/issues", inactive.token, 403, 4031},
        {"no role", "GET", "/v1/issues", plain.token, 403, 4032},
        {"viewer creates", "POST", "/v1/issues", member.token, 403, 4032},
        {"viewer deletes", "DELETE", "/v1/issues/1", member.token, 403, 4032},
        {"anonymous blind sign", "POST", "/v1/issues/1/blind-sign", "", 401, 4013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row sends the same well-formed issue body, even to GET and DELETE. A refusal then
        // comes from the guard and not from the body, and the rows naming issue 1 expect the same
        // answer whether or not that issue exists.
        auto r = call(c.method, c.path, c.token, issueBody("t", {"a", "b"}));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(errorCode(r), c.code);
    }
}

TEST_F(IssuesTest, CreateRefusesBrokenFields) {
    // Eleven is the first count above the limit of ten. In the same way, the 501-byte texts below
    // are one byte over their limit of 500.
    const std::vector<std::string> eleven(11, "x");
    struct Case {
        std::string what, body, key, message;
    } cases[] = {
        {"one label", issueBody("t", {"a"}), "options", "must provide at least two options"},
        {"a single empty label", issueBody("t", {""}), "options",
         "must provide at least two options"},
        {"eleven labels", issueBody("t", eleven), "options",
         "must not provide more than ten options"},
        {"an empty label", issueBody("t", {"a", "", "b"}), "options",
         "option labels must not be empty"},
        {"empty title", issueBody("", {"a", "b"}), "title", "must be provided"},
        {"long title", issueBody(std::string(501, 't'), {"a", "b"}), "title",
         "must not be more than 500 bytes long"},
        {"long description", issueBody("t", {"a", "b"}, std::string(501, 'd')), "description",
         "must not be greater than 500 bytes long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("POST", "/v1/issues", admin_.token, c.body);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(errorCode(r), 4221);
        EXPECT_EQ(detail(r, c.key), c.message);
    }
    // Title, description and options are all broken at once. The answer must report the faults
    // together, so validation may not stop at the first one.
    auto both = call("POST", "/v1/issues", admin_.token, issueBody("", {"a"}, ""));
    EXPECT_EQ(detail(both, "options"), "must provide at least two options");
    EXPECT_EQ(detail(both, "description"), "must be provided");

    // A value of the wrong type fails while the body is being decoded, hence 400 and not 422. The
    // search runs over the raw answer, where the quotes around the field name are still escaped
    // with backslashes.
    auto bad = call("POST", "/v1/issues", admin_.token, R"({"title": 7})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("body contains incorrect JSON type for field \\\"title\\\""),
              std::string::npos)
        << bad.body;
}

TEST_F(IssuesTest, InvalidIdsAnswerNotFoundOnEveryIdRoute) {
    const auto member = viewer();
    struct Route {
        std::string method, suffix, token, body;
    } routes[] = {
        {"GET", "", member.token, ""},
        {"PATCH", "", admin_.token, R"({"title": "t"})"},
        {"DELETE", "", admin_.token, ""},
        {"GET", "/pubkey", member.token, ""},
        {"POST", "/blind-sign", member.token, R"({"blinded_vote": "AQ=="})"},
    };
    for (const auto& route : routes) {
        // Zero, a negative number, a non-number and an id that was not created must be
        // indistinguishable to the client. Tokens and bodies in the route table are acceptable
        // ones, which leaves the id as the cause of the 404.
        for (std::string id : {"0", "-1", "x", "999999"}) {
            SCOPED_TRACE(route.method + " " + id + route.suffix);
            auto r = call(route.method, "/v1/issues/" + id + route.suffix, route.token, route.body);
            EXPECT_EQ(r.status, 404) << r.body;
            EXPECT_EQ(errorCode(r), 0);
        }
    }
}

TEST_F(IssuesTest, ListSearchesSortsAndPages) {
    // The process id is joined on without a separator, so the result is a single search word. It
    // sets these four titles apart from the issues that other tests leave in the shared database.
    const std::string word = "zqx" + std::to_string(::getpid());
    std::vector<std::int64_t> ids;
    for (const char* t : {"beta %", "alpha %", "beta %", "% gamma"}) {
        std::string title(t);
        title.replace(title.find('%'), 1, word);
        ids.push_back(createIssue(title).first);
    }
    const auto member = viewer();
    auto list = [&](const std::string& query) {
        auto r = call("GET", "/v1/issues?" + query, member.token);
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = parse(r);
        std::vector<std::int64_t> got;
        for (const auto& i : v.at("issues").as_array()) got.push_back(i.at("id").as_int64());
        return std::pair{got, v.at("metadata")};
    };
    // Descending titles, ties by ascending id; the title that starts with the
    // word sorts first.
    auto [sorted, meta] = list("title=" + word + "&sort=-title");
    EXPECT_EQ(sorted, (std::vector<std::int64_t>{ids[3], ids[0], ids[2], ids[1]}));
    EXPECT_EQ(meta.at("total_records"), 4);
    // Both words must occur and case is ignored, so the two beta titles match while the alpha and
    // gamma ones drop out.
    EXPECT_EQ(list("title=BETA%20" + word + "&sort=id").first,
              (std::vector<std::int64_t>{ids[0], ids[2]}));
    EXPECT_EQ(list("title=" + word + "s").first, std::vector<std::int64_t>{});  // whole words only
    // Page 2 with 3 per page skips (2 - 1) * 3 = 3 of the 4 matches and leaves one. It is the
    // newest issue, as no sort is given and the ids run upwards. Four records at 3 per page make 2
    // pages.
    auto [page, page_meta] = list("title=" + word + "&page=2&page_size=3");
    EXPECT_EQ(page, std::vector<std::int64_t>{ids[3]});
    EXPECT_EQ(page_meta, (bj::value{{"current_page", 2},
                                    {"page_size", 3},
                                    {"first_page", 1},
                                    {"last_page", 2},
                                    {"total_records", 4}}));
    // With no match the metadata is an empty object, not a set of zero counts, so a client cannot
    // count on its keys being there.
    auto [none, none_meta] = list("title=nothing" + word);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none_meta.as_object().empty());
    auto [all, all_meta] = list("");
    // Only a lower bound is possible here, because an unfiltered list also contains whatever
    // issues other tests have created.
    EXPECT_GE(all.size(), 4U);
    const auto listed = parse(call("GET", "/v1/issues?title=" + word, member.token));
    for (const auto& i : listed.at("issues").as_array()) {
        EXPECT_EQ(i.at("can_vote"), true);
    }

    struct Bad {
        std::string query, key, message;
    } bad[] = {
        {"sort=created", "sort", "invalid sort value"},
        {"page=abc", "page", "must be an integer value"},
        {"page=0", "page", "must be greater than zero"},
        {"page_size=101", "page_size", "must be a maximum of 100"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.query);
        auto r = call("GET", "/v1/issues?" + b.query, member.token);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(detail(r, b.key), b.message);
    }
}

TEST_F(IssuesTest, PatchChangesOnlyTheGivenFields) {
    const auto id = createIssue("Before").first;
    const std::string path = "/v1/issues/" + std::to_string(id);
    // A JSON null is treated like an absent key, so the description keeps its value while the
    // title changes. The version goes from 1 to 2.
    auto r = call("PATCH", path, admin_.token, R"({"title": "After", "description": null})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto issue = parse(r).at("issue");
    EXPECT_EQ(issue.at("title"), "After");
    EXPECT_EQ(issue.at("description"), "a question");
    EXPECT_EQ(issue.at("start_time"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(issue.at("version"), 2);
    // A patch without any field still counts as an update and raises the version to 3.
    EXPECT_EQ(parse(call("PATCH", path, admin_.token, "{}")).at("issue").at("version"), 3);

    auto unknown = call("PATCH", path, admin_.token, R"({"options": ["a", "b"]})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(parse(unknown).at("error").at("message"), "body contains unknown key \"options\"");
    auto empty = call("PATCH", path, admin_.token, R"({"title": ""})");
    EXPECT_EQ(empty.status, 422);
    EXPECT_EQ(detail(empty, "title"), "must be provided");
    // A time that cannot be parsed is a decoding fault and answers 400, whereas the empty title
    // above decodes well and fails validation with 422. The final read confirms that the refused
    // patches left the title alone.
    auto time = call("PATCH", path, admin_.token, R"({"end_time": "tomorrow"})");
    EXPECT_EQ(time.status, 400);
    EXPECT_EQ(parse(call("GET", path, admin_.token)).at("issue").at("title"), "After");
}

// The whole vote as a member's app runs it, then the failure table.
TEST_F(IssuesTest, VoteThroughTheClientRoutine) {
    auto [issue, options] = createIssue("Client vote", {"yes", "no", "abstain"});
    auto [other_issue, other_options] = createIssue("Other vote");
    const std::string path = "/v1/issues/" + std::to_string(issue);

    // A member with a password signs in through the token endpoint.
    data::PasswordHash pw;
    // The seeded member is given a known password by writing its hash straight into the identity
    // row, with convert_to turning the text into bytes. SignIn can then be tested against the real
    // token endpoint.
    ASSERT_TRUE(pw.Set("correct horse battery"));
    const std::string hash(pw.hash.begin(), pw.hash.end());
    const auto member = members(1, "viewer")[0];
    db_->Query("UPDATE user_identities SET password = convert_to('" + hash +
               "', 'UTF8') WHERE user_id = " + std::to_string(member.id));
    const std::string email =
        db_->Query("SELECT email FROM users WHERE id = " + std::to_string(member.id));
    vote::Client c(server_->Url(""));
    std::vector<std::string> trace;
    c.SetTrace([&](const std::string& line) { trace.push_back(line); });
    auto signed_in = c.SignIn(email, "correct horse battery");
    ASSERT_TRUE(signed_in) << signed_in.error().Message();

    // Prepare obtains the signature but does not record a vote; Cast does that. The nonce is fixed
    // so that the failure table can send the very same vote again or change one part of it.
    auto ballot = vote::Prepare(c, issue, options[1], {'n', '1'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    EXPECT_GE(trace.size(), 4U);
    ASSERT_TRUE(c.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature));

    auto read = parse(call("GET", path, member.token));
    EXPECT_EQ(read.at("issue").at("can_vote"), false);
    std::vector<std::int64_t> counts;
    for (const auto& o : read.at("options").as_array())
        counts.push_back(o.at("vote_count").as_int64());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_EQ(parse(call("GET", "/v1/issues/" + std::to_string(other_issue), member.token))
                  .at("issue")
                  .at("can_vote"),
              true);

    // A zero byte in front leaves the big-endian number unchanged. The padded copy must therefore
    // be recognised as the vote already cast (409) and not be counted a second time.
    vote::Bytes padded = ballot->Signature;
    padded.insert(padded.begin(), 0);
    // The modulus is needed as bytes to build signatures at and just above the upper bound. Both
    // must get 4223, the same answer as a signature that does not match its nonce or option.
    auto n = vote::ParsePublicKey(std::string(parse(call("GET", path + "/pubkey", member.token))
                                                  .at("public_key")
                                                  .at("n")
                                                  .as_string()),
                                  65537);
    ASSERT_TRUE(n);
    struct Case {
        std::string what;
        std::int64_t issue, option;
        vote::Bytes nonce, signature;
        long status;
        std::int64_t code;
    } cases[] = {
        {"the same vote again", issue, options[1], ballot->Nonce, ballot->Signature, 409, 4092},
        {"with a leading zero byte", issue, options[1], ballot->Nonce, padded, 409, 4092},
        {"another nonce", issue, options[1], {'n', '2'}, ballot->Signature, 422, 4223},
        {"another option", issue, options[0], ballot->Nonce, ballot->Signature, 422, 4223},
        {"signature = n", issue, options[1], ballot->Nonce, n->N, 422, 4223},
        {"signature > n", issue, options[1], ballot->Nonce, plusOne(n->N), 422, 4223},
        {"no such issue", 999999, options[1], ballot->Nonce, ballot->Signature, 404, 0},
        {"issue id 0", 0, options[1], ballot->Nonce, ballot->Signature, 404, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::int64_t code = 0;
        EXPECT_EQ(castRaw(k.issue, k.option, k.nonce, k.signature, &code), k.status);
        EXPECT_EQ(code, k.code);
    }

    // A valid signature over (this issue, an option of another issue).
    auto cross = vote::Prepare(client(viewer()), issue, other_options[0], {'x'});
    ASSERT_TRUE(cross) << cross.error().Message();
    EXPECT_EQ(castRaw(issue, other_options[0], cross->Nonce, cross->Signature), 404);
    EXPECT_EQ(db_->Query("SELECT count(*) FROM votes WHERE option_id = " +
                         std::to_string(other_options[0])),
              "0");

    // The program itself, with a token and each step printed.
    const auto voter = viewer();
    // The program runs as a separate process for a new voter and picks options[2], which has no
    // votes so far, so the final count must be exactly 1. Stdout carries just the result; the
    // steps printed under -v go to stderr.
    Process program(BinaryPath("molvan-vote"),
                    {"-url", server_->Url(""), "-token", voter.token, "-issue",
                     std::to_string(issue), "-option", std::to_string(options[2]), "-v"});
    ASSERT_EQ(program.Wait(30s), 0) << program.Stderr();
    EXPECT_EQ(program.Stdout(), "vote successfully cast\n");
    EXPECT_NE(program.Stderr().find("unblinded signature verifies locally"), std::string::npos);
    EXPECT_EQ(
        db_->Query("SELECT count(*) FROM votes WHERE option_id = " + std::to_string(options[2])),
        "1");
}

TEST_F(IssuesTest, VotesCarryNoCredential) {
    auto [issue, options] = createIssue("Credentials");
    auto ballot = vote::Prepare(client(viewer()), issue, options[0], {'c'});
    ASSERT_TRUE(ballot) << ballot.error().Message();
    const std::string body = R"({"issue_id":)" + std::to_string(issue) + R"(,"option_id":)" +
                             std::to_string(options[0]) + R"(,"nonce":)" + b64(ballot->Nonce) +
                             R"(,"signature":)" + b64(ballot->Signature) + "}";
    // A vote needs no token, but a token that is sent must still be valid. The refusal must come
    // before anything is stored: the same body is accepted with 201 right after, and would get 409
    // if the first attempt had been recorded.
    const auto expired = members(1, "viewer", true, "-1 minute")[0];
    auto refused = call("POST", "/v1/votes", expired.token, body);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(errorCode(refused), 4012);
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Bearer");
    auto accepted = call("POST", "/v1/votes", "", body);
    EXPECT_EQ(accepted.status, 201) << accepted.body;
    EXPECT_EQ(parse(accepted).at("message"), "vote successfully cast");
}

TEST_F(IssuesTest, BlindSignRefusesOutOfRangeValuesAndSpendsTheRequest) {
    const auto issue = createIssue("Blind signing").first;
    const std::string path = "/v1/issues/" + std::to_string(issue) + "/blind-sign";
    const auto someone = viewer();
    auto key = vote::ParsePublicKey(
        std::string(
            parse(call("GET", "/v1/issues/" + std::to_string(issue) + "/pubkey", someone.token))
                .at("public_key")
                .at("n")
                .as_string()),
        65537);
    ASSERT_TRUE(key);
    vote::Bytes n_minus_one = key->N;
    // The last byte of an odd number is at least 1, so subtracting from it never has to borrow
    // from the byte before.
    n_minus_one.back() -= 1;  // n is odd
    // Values from 1 to n - 1 are signed; 0, n and n + 1 are refused. One raised to any power is
    // still one, so its signature is known in advance to be the byte 1, "AQ==", and leading zero
    // bytes do not change that. An empty signed_value means the signature is not compared.
    struct Case {
        std::string what, blinded;
        long status;
        std::int64_t code;
        std::string signed_value;  // expected, when known
    } cases[] = {
        {"zero", b64({0}), 422, 4222, ""},
        {"empty", R"("")", 422, 4222, ""},
        {"n", b64(key->N), 422, 4222, ""},
        {"n + 1", b64(plusOne(key->N)), 422, 4222, ""},
        {"not base64", R"("***")", 400, 0, ""},
        {"one", b64({1}), 200, 0, "AQ=="},
        {"one with leading zeros", b64({0, 0, 1}), 200, 0, "AQ=="},
        {"n - 1", b64(n_minus_one), 200, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a member who has not yet asked for a signature on this issue, otherwise
        // the 409 of an earlier case would hide the answer under test.
        const auto member = viewer();
        auto r = call("POST", path, member.token, R"({"blinded_vote": )" + c.blinded + "}");
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(errorCode(r), c.code);
        if (!c.signed_value.empty()) {
            EXPECT_EQ(parse(r).at("signed"), c.signed_value.c_str());
        }
        // Once the row exists the member's request is spent, whatever signing did.
        auto again = call("POST", path, member.token, R"({"blinded_vote": "AQ=="})");
        // A value that is not base64 is refused before the row is written, so the second request
        // still succeeds. The out-of-range values answer 422 but have used up the request, and the
        // retry gets 409 with code 4093.
        EXPECT_EQ(again.status, c.status == 400 ? 200 : 409) << again.body;
        if (c.status != 400) {
            EXPECT_EQ(errorCode(again), 4093);
        }
    }
}

TEST_F(IssuesTest, DeleteTakesOptionsVotesAndBlindSignRows) {
    auto [issue, options] = createIssue("To be deleted");
    // Preparing and casting one ballot leaves a blind-sign row and a vote beside the options.
    // Without them the zero counts after the deletion would prove nothing.
    auto ballot = vote::Prepare(client(viewer()), issue, options[0], {'d'});
    ASSERT_TRUE(ballot);
    ASSERT_EQ(castRaw(issue, options[0], ballot->Nonce, ballot->Signature), 201);
    const std::string id = std::to_string(issue);
    auto r = call("DELETE", "/v1/issues/" + id, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r).at("message"), "issue successfully deleted");
    // Each entry is the tail of a query, appended after FROM. Votes are looked up by an option id
    // remembered from before the deletion, since the options that tie them to the issue are gone
    // by then.
    for (const std::string& table :
         {"options WHERE issue_id = " + id, "blind_signs WHERE issue_id = " + id,
          "votes WHERE option_id = " + std::to_string(options[0])}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(db_->Query("SELECT count(*) FROM " + table), "0");
    }
    EXPECT_EQ(call("DELETE", "/v1/issues/" + id, admin_.token).status, 404);
    EXPECT_EQ(call("GET", "/v1/issues/" + id, admin_.token).status, 404);
}

// Runs `n` calls of `fn(i)` at once and tallies the statuses.
template <class Fn>
std::map<long, int> atOnce(int n, Fn fn) {
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so no lock is needed. The results are read after all threads have been joined.
    std::vector<long> statuses(static_cast<size_t>(n));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            // Each thread reports in and then spins until all n have started, so that the calls
            // overlap instead of running in the order the threads were created. fn must be
            // callable from several threads, and an exception leaving it would terminate the whole
            // test program.
            ready.fetch_add(1);
            while (ready.load() < n) std::this_thread::yield();
            statuses[static_cast<size_t>(i)] = fn(i);
        });
    }
    for (auto& t : threads) t.join();
    std::map<long, int> tally;
    for (long s : statuses) ++tally[s];
    return tally;
}

// Key generation runs beside the I/O: while many creations are being handled,
// an unrelated request is answered before they are done.
TEST_F(IssuesTest, CreationsDoNotStallOtherRequests) {
    auto received = [] {
        return parse(Get(server_->Url("/debug/vars"))).at("total_requests_received").as_int64();
    };
    constexpr int kCreations = 24;
    // Taken before the threads start, as the baseline for the wait below. Poll number k has itself
    // added k requests, so the loop waits for a rise of 24 + k: 25 at the first poll, 26 at the
    // second. The cap of 100,000 polls keeps it from spinning forever.
    const auto before = received();
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreations; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(
                call("POST", "/v1/issues", admin_.token, issueBody("busy", {"a", "b"})).status,
                201);
            done.fetch_add(1);
        });
    }
    // Every creation has reached the server (the polls count themselves too).
    for (int polls = 1; received() - before < kCreations + polls && polls < 100'000; ++polls) {
        std::this_thread::yield();
    }
    auto health = Get(server_->Url("/v1/healthcheck"));
    // Must be read before the joins, after which it would be 24 in any case. A smaller number
    // shows that at least one creation was still unanswered when the health check came back.
    const int finished = done.load();
    for (auto& t : threads) t.join();
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(finished, kCreations);
}

TEST_F(IssuesTest, TheDatabaseDecidesRaces) {
    auto [issue, options] = createIssue("Races", {"a", "b", "c"});
    const std::string path = "/v1/issues/" + std::to_string(issue) + "/blind-sign";

    const auto one = viewer();
    // Fifty simultaneous requests of one member must yield one signature. A check followed by a
    // separate insert could let several through, so the tally has to be exactly one 200 and
    // forty-nine 409.
    auto signs = atOnce(50, [&](int) {
        return call("POST", path, one.token, R"({"blinded_vote": "Ag=="})").status;
    });
    EXPECT_EQ(signs, (std::map<long, int>{{200, 1}, {409, 49}}));

    // 200 members, each with a signature of its own, all voting at once.
    const auto voters = members(200, "viewer");
    // Sized up front so that each thread can move its ballot into its own slot. The nonce is the
    // index in two bytes, low byte first (199 gives {199, 0}), so no two ballots share one. A
    // failed preparation returns 0 and shows up in the tally under that key.
    std::vector<vote::Ballot> ballots(voters.size());
    auto prepared = atOnce(static_cast<int>(voters.size()), [&](int i) -> long {
        auto b = vote::Prepare(client(voters[static_cast<size_t>(i)]), issue,
                               options[static_cast<size_t>(i) % 3],
                               {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
        if (!b) return 0;
        ballots[static_cast<size_t>(i)] = std::move(*b);
        return 200;
    });
    ASSERT_EQ(prepared, (std::map<long, int>{{200, 200}}));
    // Casting starts only once all 200 ballots are ready, so the votes hit the database together.
    // The options were dealt out by i % 3, which gives 67, 67 and 66 votes; a lost update in any
    // count would make the total fall short of 200.
    auto votes = atOnce(200, [&](int i) {
        const auto& b = ballots[static_cast<size_t>(i)];
        return castRaw(b.IssueID, b.OptionID, b.Nonce, b.Signature);
    });
    EXPECT_EQ(votes, (std::map<long, int>{{201, 200}}));
    std::int64_t total = 0;
    const auto counted = parse(call("GET", "/v1/issues/" + std::to_string(issue), one.token));
    for (const auto& o : counted.at("options").as_array()) {
        total += o.at("vote_count").as_int64();
    }
    EXPECT_EQ(total, 200);

    // One more signature, sent 20 times at once.
    auto ballot = vote::Prepare(client(viewer()), issue, options[0], {'r'});
    ASSERT_TRUE(ballot);
    // All twenty calls send the identical ballot, so one may be stored and the rest must be told
    // it is a duplicate. The table then holds the 200 votes from before plus this one, 201.
    auto same = atOnce(20, [&](int) {
        return castRaw(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature);
    });
    EXPECT_EQ(same, (std::map<long, int>{{201, 1}, {409, 19}}));
    EXPECT_EQ(db_->Query("SELECT count(*) FROM votes v JOIN options o ON o.id = v.option_id "
                         "WHERE o.issue_id = " +
                         std::to_string(issue)),
              "201");
}

}  // namespace
}  // namespace e2e
