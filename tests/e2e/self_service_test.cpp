// Members' own accounts over real HTTP, with the real SMTP server: another
// activation mail, a lost password, a changed password and address, the
// once-a-minute mail limit, the same answer for every address, the export,
// the mail preferences and unsubscribing, and confirmed members for votes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/mail.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Registers members in member() and is the default for login(). webSession() pastes it into a form
// body without percent-encoding, so it must not contain characters such as &, + or %. It also has
// to differ from the new passwords the tests set, or the checks that the old one stops working
// would fail.
const std::string kPassword = "pa55word-long";
// Nothing is fetched from this host: requests go to server_->Url(), and the value only shows up in
// links inside mails. The server is started with a trailing slash added to it, while linkToken()
// searches for exactly one slash before the path, so the joining of the two is tested as well.
const std::string kPublicURL = "https://members.zelkora.example";

// Throws if the body is not JSON or not an object, which fails the test with an exception instead
// of a readable message. That is why many callers assert the status first and print the raw body.
json::object parse(const HttpResponse& r) { return json::parse(r.body).as_object(); }
std::string body(const json::object& o) { return json::serialize(o); }

// Both at() calls throw when the key is missing. The result is compared byte for byte with UTF-8
// literals, umlauts included.
std::string subject(const json::object& mail) {
    return std::string(mail.at("headers").at("Subject").as_string());
}

// How many mails to `to` with that subject are there now.
size_t countMails(const std::string& to, const std::string& subj) {
    // Looks once and does not wait, so a count taken right after a request can miss a mail still
    // on its way. Use awaitMails() for a mail that must come, and this one for mails that must
    // not, after a pause.
    size_t n = 0;
    for (const auto& m : MailsTo(to)) n += subject(m) == subj ? 1 : 0;
    return n;
}

// The mails to `to` with that subject, once `want` have come (or 20 s passed).
std::vector<json::object> awaitMails(const std::string& to, const std::string& subj,
                                     size_t want = 1) {
    // Running out of time is not reported here: the caller gets the fewer mails found so far and
    // has to check the size before indexing.
    std::vector<json::object> got;
    // The pause sits in the loop's increment, so it runs only after a round that found too few
    // mails; a mail that is already there is returned at once.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        // MailsTo() lists the whole mailbox again in each round, so without clearing, a mail seen
        // in two rounds would be counted twice.
        got.clear();
        for (auto& m : MailsTo(to)) {
            if (subject(m) == subj) got.push_back(std::move(m));
        }
        // More mails than wanted are returned too, not cut off at `want`, so a caller that expects
        // size 1 also fails on a duplicate that has already arrived.
        if (got.size() >= want) break;
    }
    return got;
}

// The token of the link `<public-url><path>?token=` in the mail's plain body.
std::string linkToken(const json::object& mail, const std::string& path) {
    // Cuts the 26 characters that follow the prefix and hands them to tokenIn(). A missing link
    // gives an empty string, and substr() stops at the end of a short text without throwing, so
    // callers check for a length of 26 before they use the result.
    const std::string plain = partText(mail, "text/plain");
    const std::string prefix = kPublicURL + path + "?token=";
    const size_t at = plain.find(prefix);
    if (at == std::string::npos) return "";
    return tokenIn(plain.substr(at + prefix.size(), 26));
}

// If registration fails, id stays 0 and token stays empty while email is already set.
struct Member {
    std::int64_t id = 0;
    std::string email;
    std::string token;  // the bearer token of registration
};

// One production server with mail for the whole suite.
class SelfServiceTest : public ::testing::Test {
  protected:
    // Leaves server_ null when the SMTP service is not configured, and SetUp() then skips each
    // test. Otherwise all tests share this one server, its database and the mail server, so they
    // keep apart by registering their own members through member(), and reach past the HTTP
    // interface with sql() where a state has no quick route. The database comes first because the
    // server needs its DSN.
    static void SetUpTestSuite() {
        if (testsupport::RequireService("MOLVAN_TEST_SMTP_HOST").empty()) return;
        db_ = std::make_unique<ScratchDatabase>();
        // The request limiter is off because the tests send many requests in a row; the
        // once-a-minute mail limit is separate and still applies. Without -vote-requires-approval
        // the two tests about confirmed members would find nothing refused.
        server_ = std::make_unique<Server>(
            db_->Dsn(),
            SmtpSettings({"-env", "production", "-limiter-enabled=false", "-public-url",
                          kPublicURL + "/", "-vote-requires-approval"}),
            SmtpEnvironment());
    }
    static void TearDownTestSuite() {
        // The server goes before the database it is connected to. Both resets do nothing on null,
        // so this also works after a skipped set-up.
        server_.reset();
        db_.reset();
    }
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so test bodies and helpers may use
        // server_ and db_ without a null check.
        if (!server_) GTEST_SKIP() << "no SMTP test server";
    }

    // Leaving the token empty is how tests ask without being signed in, for which they expect 401.
    // Extra headers are appended to those ApiRequest() has already set.
    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& json_body = "", const std::string& token = "",
                             std::vector<std::string> headers = {}) {
        HttpRequest req = ApiRequest(method, server_->Url(path), token, json_body);
        for (auto& h : headers) req.headers.push_back(std::move(h));
        return Fetch(req);
    }
    // Runs directly on the database the server is using, so changes count from the server's next
    // query. Results come back as text, hence comparisons with "1" or "2". Values are concatenated
    // into the statement and must not contain quotes.
    static std::string sql(const std::string& q) { return db_->Query(q); }

    // A registered member, activated unless told otherwise; its welcome mail
    // has arrived (so later mails to it are the ones a test asks for).
    static Member member(const std::string& tag, bool activated = true) {
        // The fresh address matters because the database is shared: a repeated one would be
        // refused as taken. It also serves as the username, which the export later shows as
        // provider_user_id.
        Member m{.email = UniqueEmail(tag)};
        auto r = call("POST", "/v1/users",
                      body({{"provider_id", 1},
                            {"username", m.email},
                            {"phone_number", "+43 1"},
                            {"country", "AT"},
                            {"email", m.email},
                            {"password", kPassword},
                            {"name", "Erika Muster"},
                            {"date_of_birth", "1990-04-01T00:00:00Z"},
                            {"address", "Ring 1"}}));
        EXPECT_EQ(r.status, 201) << r.body;
        // GoogleTest's ASSERT macros work only in functions returning void, so the failure is
        // recorded with EXPECT and the helper returns by hand before it parses a body without a
        // user.
        if (r.status != 201) return m;
        auto b = parse(r);
        m.id = b.at("user").at("id").as_int64();
        m.token = std::string(b.at("authentication_token").at("token").as_string());
        EXPECT_EQ(awaitMails(m.email, "Welcome to Zelkora!").size(), 1u);
        // Activating by SQL does not use up the code from the welcome mail, so the activation
        // token stays in the tokens table. The export test counts on it when it expects at least
        // two tokens.
        if (activated) sql("UPDATE users SET activated = true WHERE id = " + std::to_string(m.id));
        return m;
    }
    // Any status other than 201 becomes an empty string, so tests read empty() as "sign-in
    // refused". A successful call issues a further token beside the one from registration.
    static std::string login(const std::string& email, const std::string& password = kPassword) {
        auto r = call("POST", "/v1/tokens/authentication",
                      body({{"email", email}, {"password", password}}));
        if (r.status != 201) return "";
        return std::string(parse(r).at("authentication_token").at("token").as_string());
    }
    // A web session: the "session" cookie of a sign-in on the start page.
    static std::string webSession(const std::string& email) {
        // The form body is built without percent-encoding, so the address must be free of
        // characters with a meaning in forms, as must the password.
        auto r = Fetch({.method = "POST",
                        .url = server_->Url("/login"),
                        .headers = {"Content-Type: application/x-www-form-urlencoded"},
                        .body = "email=" + email + "&password=" + kPassword});
        for (const auto& c : r.Headers("Set-Cookie")) {
            // "session=" is 8 characters long, so substr(8, 26) takes the 26-character token and
            // drops attributes such as "; Path=/" behind it.
            if (c.starts_with("session=")) return c.substr(8, 26);
        }
        return "";
    }
    static long profileStatus(const std::string& cookie) {
        // Tells a live session from an ended one: 200 shows the profile, 303 sends the visitor
        // elsewhere. Fetch must therefore hand back the redirect itself and not follow it.
        return Fetch({.url = server_->Url("/users/me"), .headers = {"Cookie: session=" + cookie}})
            .status;
    }
    // Lets the member's next mail of `kind` go out at once.
    static void forgetLastMail(std::int64_t id) {
        // Shifts the send time of all the member's rows, whatever their kind, to just beyond the
        // one-minute limit: a mail sent at 12:00:00 then counts as sent at 11:58:59, so a request
        // at 12:00:00 mails again.
        sql("UPDATE account_mails SET sent = sent - interval '61 seconds' WHERE user_id = " +
            std::to_string(id));
    }

    // Static because GoogleTest builds a new fixture object for each test, while the server and
    // its database must outlive them all.
    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
};

std::unique_ptr<ScratchDatabase> SelfServiceTest::db_;
std::unique_ptr<Server> SelfServiceTest::server_;

TEST_F(SelfServiceTest, PasswordResetWholeWay) {
    Member m = member("reset");
    // Together with the registration token this gives the member three ways in, two bearer tokens
    // and a web session, so that the end of all of them can be shown after the reset.
    const std::string other_token = login(m.email);
    const std::string cookie = webSession(m.email);
    ASSERT_FALSE(other_token.empty());
    // Without this check a session that never worked would also give the 303 expected after the
    // reset.
    ASSERT_EQ(profileStatus(cookie), 200);

    auto asked = call("POST", "/v1/tokens/password-reset", body({{"email", m.email}}));
    EXPECT_EQ(asked.status, 202) << asked.body;
    auto mails = awaitMails(m.email, "Passwort zurücksetzen");
    ASSERT_EQ(mails.size(), 1u);
    const std::string token = linkToken(mails[0], "/password/reset");
    ASSERT_EQ(token.size(), 26u) << partText(mails[0], "text/plain");
    EXPECT_NE(partText(mails[0], "text/html")
                  .find("href=\"" + kPublicURL + "/password/reset?token=" + token + "\""),
              std::string::npos);
    // Stored as its digest, for 45 minutes.
    EXPECT_EQ(sql("SELECT count(*) FROM tokens WHERE scope = 'password-reset' AND hash = "
                  "sha256('" +
                  token +
                  "') AND expiry BETWEEN now() + interval '44 minutes' AND "
                  "now() + interval '46 minutes'"),
              "1");

    const std::string new_password = "a-new-pa55word";
    // Sent with the real token on purpose: the refusal must not use the token up, since the same
    // one has to work in the next request.
    auto weak = call("PUT", "/v1/users/password", body({{"token", token}, {"password", "short"}}));
    EXPECT_EQ(weak.status, 422);
    EXPECT_EQ(ErrorDetails(weak), "password: must be at least 8 bytes long\n");
    auto reset =
        call("PUT", "/v1/users/password", body({{"token", token}, {"password", new_password}}));
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(parse(reset).at("message"), "password successfully reset");

    EXPECT_TRUE(login(m.email).empty()) << "the old password still works";
    EXPECT_FALSE(login(m.email, new_password).empty());
    // A reset ends even the token from registration; compare the change of password further down,
    // where the calling token survives.
    for (const std::string& t : {m.token, other_token}) {
        auto r = call("GET", "/v1/users/me", "", t);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(ErrorCode(r), 4012);
    }
    EXPECT_EQ(profileStatus(cookie), 303) << "the web session survived the reset";

    // Once only; an expired one no more than an unknown one.
    auto twice =
        call("PUT", "/v1/users/password", body({{"token", token}, {"password", new_password}}));
    EXPECT_EQ(twice.status, 422);
    EXPECT_EQ(ErrorDetails(twice), "token: invalid or expired password reset token\n");
    // Exactly 26 characters, so it passes the length check and is refused for its expiry and not
    // for its form.
    const std::string expired = "EXPIREDEXPIREDEXPIREDEXPIR";
    // Writes the row as the server would, with the digest in place of the token. Selecting from
    // user_identities supplies the identity id that the row needs; a member made by member() has
    // one identity, so one row results.
    sql("INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope) SELECT sha256('" +
        expired +
        "'), user_id, id, now() - interval '1 second', 'password-reset' FROM "
        "user_identities WHERE user_id = " +
        std::to_string(m.id));
    auto stale =
        call("PUT", "/v1/users/password", body({{"token", expired}, {"password", new_password}}));
    EXPECT_EQ(stale.status, 422);
    EXPECT_EQ(ErrorDetails(stale), "token: invalid or expired password reset token\n");
    // Three bytes fail the length check, which has its own message, unlike the two well-formed
    // tokens above.
    auto short_token =
        call("PUT", "/v1/users/password", body({{"token", "ABC"}, {"password", new_password}}));
    EXPECT_EQ(ErrorDetails(short_token), "token: must be 26 bytes long\n");
}

// Both requests by address answer the same for every address, and mail at
// most once a minute per member and kind.
TEST_F(SelfServiceTest, SameAnswerForEveryAddressAndOneMailAMinute) {
    // Each kind of mail has one right receiver: a reset goes to the active member, an activation
    // code to the inactive one. The other member and the unknown address must get nothing, yet see
    // the same answer.
    Member active = member("known-active");
    Member inactive = member("known-inactive", false);
    const std::string unknown = UniqueEmail("unknown");
    struct Case {
        std::string path;
        std::string subject;  // of the mail that the right member gets
        const Member* receiver;
    };
    const Case cases[] = {
        {"/v1/tokens/password-reset", "Passwort zurücksetzen", &active},
        {"/v1/tokens/activation", "Ihr neuer Aktivierungscode", &inactive},
    };
    // Has to run before the loop, or the activation request would fall into the minute after the
    // welcome mail and send nothing. The active member needs no such step, as a password reset is
    // another kind of mail.
    forgetLastMail(inactive.id);  // the welcome mail counted as its activation mail
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string first_answer;
        // The receiver's address comes up three times, once in its normal place and twice at the
        // end, so three requests within a minute must lead to one mail while the answers stay
        // equal.
        for (const std::string& email :
             {active.email, inactive.email, unknown, c.receiver->email, c.receiver->email}) {
            auto r = call("POST", c.path, body({{"email", email}}));
            EXPECT_EQ(r.status, 202) << email;
            // Whichever address comes first sets the reference: for the reset that is the
            // receiver, for the activation code a member who gets no mail.
            if (first_answer.empty()) first_answer = r.body;
            EXPECT_EQ(r.body, first_answer) << email;
        }
        // A malformed address may be answered differently, because that depends on the text alone
        // and tells nothing about who has an account.
        auto bad = call("POST", c.path, body({{"email", "no-address"}}));
        EXPECT_EQ(bad.status, 422);
        EXPECT_EQ(ErrorDetails(bad), "email: must be a valid email address\n");

        EXPECT_EQ(awaitMails(c.receiver->email, c.subject).size(), 1u);
    }
    // Give late mails their chance, then count: one of each, none to the others.
    std::this_thread::sleep_for(1500ms);
    // awaitMails() returns as soon as the first mail is there, so only this later count can notice
    // a second one.
    EXPECT_EQ(countMails(active.email, "Passwort zurücksetzen"), 1u);
    EXPECT_EQ(countMails(inactive.email, "Ihr neuer Aktivierungscode"), 1u);
    EXPECT_EQ(countMails(active.email, "Ihr neuer Aktivierungscode"), 0u);
    EXPECT_EQ(countMails(inactive.email, "Passwort zurücksetzen"), 0u);
    EXPECT_TRUE(MailsTo(unknown).empty());

    // A minute later (as the table has it) the next request mails again.
    forgetLastMail(active.id);
    call("POST", "/v1/tokens/password-reset", body({{"email", active.email}}));
    // The first mail is still in the mailbox, so two are expected in total, not one.
    EXPECT_EQ(awaitMails(active.email, "Passwort zurücksetzen", 2).size(), 2u);

    // The fresh activation code works, and so would the welcome mail's.
    auto fresh = awaitMails(inactive.email, "Ihr neuer Aktivierungscode");
    ASSERT_EQ(fresh.size(), 1u);
    const std::string code_text = linkToken(fresh[0], "/users/activated");
    ASSERT_EQ(code_text.size(), 26u);
    // The two rows are the codes of the welcome mail and of the new mail: asking again does not
    // cancel the earlier code.
    EXPECT_EQ(sql("SELECT count(*) FROM tokens WHERE scope = 'activation' AND user_id = " +
                  std::to_string(inactive.id) + " AND expiry > now()"),
              "2");
    auto activated = call("PUT", "/v1/users/activated", body({{"token", code_text}}));
    EXPECT_EQ(activated.status, 200) << activated.body;
}

TEST_F(SelfServiceTest, ChangeOfAddress) {
    Member m = member("move");
    Member neighbour = member("neighbour");
    const std::string new_email = UniqueEmail("moved");

    struct Refusal {
        std::string email, password, details;
    };
    std::string upper = neighbour.email;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each row breaks one rule and keeps the others, so the details contain a single line. The
    // upper-case row shows that addresses are compared without regard to case, and the member's
    // own present address counts as taken too.
    const Refusal refusals[] = {
        {new_email, "wrong-password", "password: is incorrect\n"},
        {upper, kPassword, "email: a user with this email address already exists\n"},
        {m.email, kPassword, "email: a user with this email address already exists\n"},
        {"not-an-address", kPassword, "email: must be a valid email address\n"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.email + " " + c.password);
        auto r = call("PUT", "/v1/users/me/email",
                      body({{"email", c.email}, {"password", c.password}}), m.token);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(ErrorDetails(r), c.details);
    }
    EXPECT_EQ(
        call("PUT", "/v1/users/me/email", body({{"email", new_email}, {"password", kPassword}}))
            .status,
        401);

    auto asked = call("PUT", "/v1/users/me/email",
                      body({{"email", new_email}, {"password", kPassword}}), m.token);
    ASSERT_EQ(asked.status, 202) << asked.body;
    // The link goes to the new address, to prove that the member can read it, and the old address
    // is only told of the request.
    auto confirm = awaitMails(new_email, "Neue E-Mail-Adresse bestätigen");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(awaitMails(m.email, "Änderung Ihrer E-Mail-Adresse angefordert").size(), 1u);
    const std::string token = linkToken(confirm[0], "/users/email");
    ASSERT_EQ(token.size(), 26u) << partText(confirm[0], "text/plain");
    // Nothing changes until it is confirmed.
    EXPECT_EQ(parse(call("GET", "/v1/users/me", "", m.token)).at("user").at("email"),
              json::string(m.email));

    // No bearer token is sent: the token from the mail is enough, so the link also works in a
    // browser that is not signed in.
    auto done = call("PUT", "/v1/users/email", body({{"token", token}}));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(parse(done).at("user").at("email"), json::string(new_email));
    EXPECT_FALSE(login(new_email).empty());
    EXPECT_TRUE(login(m.email).empty());
    auto stale = call("PUT", "/v1/users/email", body({{"token", token}}));
    EXPECT_EQ(stale.status, 422);
    EXPECT_EQ(ErrorDetails(stale), "token: invalid or expired email change token\n");

    // An address taken between the request and the confirmation.
    Member late = member("late");
    // Here the address is free when requested, so the check made at that time passes and the
    // confirmation has to check again.
    const std::string contested = UniqueEmail("contested");
    ASSERT_EQ(call("PUT", "/v1/users/me/email",
                   body({{"email", contested}, {"password", kPassword}}), late.token)
                  .status,
              202);
    auto contested_mail = awaitMails(contested, "Neue E-Mail-Adresse bestätigen");
    ASSERT_EQ(contested_mail.size(), 1u);
    Member taker = member("taker");
    // Takes the address by SQL, which avoids a second round of mails and leaves the first member's
    // request open.
    sql("UPDATE users SET email = '" + contested + "' WHERE id = " + std::to_string(taker.id));
    auto taken = call("PUT", "/v1/users/email",
                      body({{"token", linkToken(contested_mail[0], "/users/email")}}));
    EXPECT_EQ(taken.status, 422);
    EXPECT_EQ(ErrorDetails(taken), "email: a user with this email address already exists\n");
    EXPECT_EQ(parse(call("GET", "/v1/users/me", "", late.token)).at("user").at("email"),
              json::string(late.email));
}

TEST_F(SelfServiceTest, ChangeOfPasswordEndsTheOtherSessions) {
    Member m = member("change");
    const std::string other = login(m.email);
    const std::string cookie = webSession(m.email);
    const std::string new_password = "changed-pa55word";
    auto wrong =
        call("PUT", "/v1/users/me/password",
             body({{"current_password", "nope-nope"}, {"password", new_password}}), m.token);
    EXPECT_EQ(wrong.status, 422);
    EXPECT_EQ(ErrorDetails(wrong), "current_password: is incorrect\n");
    // Another member's id is refused with 403 whether or not such a member exists; adding 1000
    // only makes sure it is not the caller's own.
    auto other_member =
        call("PUT", "/v1/users/" + std::to_string(m.id + 1000) + "/password",
             body({{"current_password", kPassword}, {"password", new_password}}), m.token);
    EXPECT_EQ(other_member.status, 403);

    auto changed =
        call("PUT", "/v1/users/me/password",
             body({{"current_password", kPassword}, {"password", new_password}}), m.token);
    ASSERT_EQ(changed.status, 200) << changed.body;
    // Unlike a reset, a change of password spares the token that asked for it, so the member stays
    // signed in there while the other token and the web session end.
    EXPECT_EQ(call("GET", "/v1/users/me", "", m.token).status, 200) << "the calling token ended";
    EXPECT_EQ(call("GET", "/v1/users/me", "", other).status, 401);
    EXPECT_EQ(profileStatus(cookie), 303);
    EXPECT_TRUE(login(m.email).empty());
    EXPECT_FALSE(login(m.email, new_password).empty());
}

TEST_F(SelfServiceTest, ExportHoldsWhatIsStoredAndNoSecret) {
    // Only an admin can create the issue used below, so the role is changed by SQL. The token from
    // registration picks up the new role at once and needs no new sign-in.
    Member m = member("export");
    // An issue for which the member asked a blind signature.
    sql("UPDATE users_roles SET role_id = (SELECT id FROM roles WHERE code = 'admin') "
        "WHERE user_id = " +
        std::to_string(m.id));
    auto issue = call("POST", "/v1/issues",
                      body({{"title", "Satzung"},
                            {"description", "Neue Satzung"},
                            {"start_time", "2026-01-01T00:00:00Z"},
                            {"end_time", "2030-01-01T00:00:00Z"},
                            {"options", json::array{"Ja", "Nein"}}}),
                      m.token);
    ASSERT_EQ(issue.status, 201) << issue.body;
    const std::int64_t issue_id = parse(issue).at("issue").at("id").as_int64();
    // Inserted directly so that no vote has to be signed and the member can stay unconfirmed,
    // which the check of member_approved below relies on.
    sql("INSERT INTO blind_signs (user_id, issue_id) VALUES (" + std::to_string(m.id) + ", " +
        std::to_string(issue_id) + ")");

    auto r = call("GET", "/v1/users/me/export", "", m.token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The file name carries the member's id: for id 7 it is molvan-7.json.
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"molvan-" + std::to_string(m.id) + ".json\"");
    auto doc = parse(r);
    EXPECT_EQ(doc.at("user").at("email"), json::string(m.email));
    ASSERT_EQ(doc.at("identities").as_array().size(), 1u);
    EXPECT_EQ(doc.at("identities").at(0).at("provider_user_id"), json::string(m.email));
    std::set<std::string> permissions;
    for (const auto& p : doc.at("permissions").as_array()) permissions.emplace(p.as_string());
    // Compared as a set, so the order in the export does not matter, but a permission too many or
    // too few fails. These are the ones of the admin role given above.
    EXPECT_EQ(permissions, (std::set<std::string>{"issues:read", "issues:write", "users:read"}));
    for (const auto& t : doc.at("tokens").as_array()) {
        // Checking the size as well as the two names makes any third field fail, for instance a
        // digest added to the export later.
        EXPECT_EQ(t.as_object().size(), 2u) << json::serialize(t);  // scope and expiry
        EXPECT_TRUE(t.as_object().contains("scope") && t.as_object().contains("expiry"));
    }
    EXPECT_GE(doc.at("tokens").as_array().size(), 2u);  // activation and authentication
    auto signs = doc.at("blind_signatures").as_array();
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].at("id").as_int64(), issue_id);
    EXPECT_EQ(signs[0].at("title"), "Satzung");
    EXPECT_TRUE(signs[0].as_object().contains("requested"));
    EXPECT_EQ(doc.at("preferences"), json::parse(R"({"parliament_mails":true})"));
    EXPECT_FALSE(doc.at("member_approved").as_bool());
    EXPECT_NE(std::string(doc.at("votes_note").as_string()).find("cannot know"), std::string::npos);
    // "$2a$" is how bcrypt hashes begin. The quote after password makes the search hit a key of
    // that name but not a scope such as "password-reset". The raw body is searched, so the depth
    // at which a value is nested makes no difference.
    for (const std::string& secret :
         std::vector<std::string>{"$2a$", "hash", "password\"", m.token}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(call("GET", "/v1/users/me/export").status, 401);
}

TEST_F(SelfServiceTest, PreferencesAndUnsubscribe) {
    Member m = member("prefs");
    // Asks the server anew on each call, so a check sees what is stored and not an earlier answer.
    auto read = [&] { return call("GET", "/v1/users/me/preferences", "", m.token); };
    // Compares the exact bytes, with tab indents and a final newline, and shows that a new member
    // starts with the mails switched on.
    EXPECT_EQ(read().body, "{\n\t\"preferences\": {\n\t\t\"parliament_mails\": true\n\t}\n}\n");
    struct Case {
        std::string body;
        long status;
    };
    // The order matters: the first row switches the mails off, and the three refused ones must
    // leave that as it is, which is read back after the loop. A wrong type or an unknown key gives
    // 400, an object that lacks the field 422.
    const Case cases[] = {
        {R"({"parliament_mails": false})", 200},
        {R"({"parliament_mails": "no"})", 400},
        {R"({"other": true})", 400},
        {R"({})", 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(call("PUT", "/v1/users/me/preferences", c.body, m.token).status, c.status);
    }
    EXPECT_FALSE(parse(read()).at("preferences").at("parliament_mails").as_bool());
    // Switched on again so that unsubscribing has something to change.
    ASSERT_EQ(
        call("PUT", "/v1/users/me/preferences", R"({"parliament_mails": true})", m.token).status,
        200);

    // The link of a Parliament mail: GET only shows the button; the mail
    // program's one-click POST, without any cookie, unsubscribes.
    const std::string token = "UNSUBSCRIBEUNSUBSCRIBEUNSU";
    sql("INSERT INTO unsubscribe_tokens (user_id, token) VALUES (" + std::to_string(m.id) + ", '" +
        token + "')");
    auto page = Get(server_->Url("/unsubscribe?token=" + token));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/unsubscribe?token=" + token + "\""), std::string::npos)
        << page.body;
    // Mail programs and scanners may open links by themselves, so a GET must leave the preference
    // alone.
    EXPECT_TRUE(parse(read()).at("preferences").at("parliament_mails").as_bool());

    // This body is what mail programs post for one-click unsubscribing under RFC 8058. They have
    // no session, so the token in the address alone says whose mails to stop.
    auto one_click = Fetch({.method = "POST",
                            .url = server_->Url("/unsubscribe?token=" + token),
                            .headers = {"Content-Type: application/x-www-form-urlencoded"},
                            .body = "List-Unsubscribe=One-Click"});
    EXPECT_EQ(one_click.status, 200);
    EXPECT_FALSE(parse(read()).at("preferences").at("parliament_mails").as_bool());
    EXPECT_EQ(call("GET", "/v1/users/me", "", m.token).status, 200) << "changed nothing else";
    auto unknown = Fetch({.method = "POST",
                          .url = server_->Url("/unsubscribe?token=NOSUCHTOKEN"),
                          .headers = {"Content-Type: application/x-www-form-urlencoded"},
                          .body = "List-Unsubscribe=One-Click"});
    EXPECT_EQ(unknown.status, 404);
}

TEST_F(SelfServiceTest, VotesNeedAConfirmedMember) {
    Member admin = member("admin");
    Member voter = member("voter");
    // The role has to be in place before the issue is created, which an ordinary member may not
    // do.
    sql("UPDATE users_roles SET role_id = (SELECT id FROM roles WHERE code = 'admin') "
        "WHERE user_id = " +
        std::to_string(admin.id));
    auto issue = call("POST", "/v1/issues",
                      body({{"title", "Vorstand"},
                            {"description", "Wahl"},
                            {"start_time", "2026-01-01T00:00:00Z"},
                            {"end_time", "2030-01-01T00:00:00Z"},
                            {"options", json::array{"A", "B"}}}),
                      admin.token);
    ASSERT_EQ(issue.status, 201) << issue.body;
    const std::string sign_path = "/v1/issues/" +
                                  std::to_string(parse(issue).at("issue").at("id").as_int64()) +
                                  "/blind-sign";
    const std::string blinded = body({{"blinded_vote", "Ag=="}});  // the value 2
    // Caller and target are separate so that one helper covers approving oneself, approving others
    // and the admin's own use. Passing false for `on` withdraws the confirmation.
    auto roles = [&](const Member& who, std::int64_t target, bool on) {
        return call("PUT", "/v1/users/" + std::to_string(target) + "/roles", body({{"member", on}}),
                    who.token);
    };

    auto refused = call("POST", sign_path, blinded, voter.token);
    EXPECT_EQ(refused.status, 403);
    // The same code, 4032, answers both a vote by an unconfirmed member and a role change by
    // someone who is not an admin.
    EXPECT_EQ(ErrorCode(refused), 4032);
    // Nobody approves themselves or others without being an admin.
    for (std::int64_t target : {voter.id, admin.id}) {
        auto r = roles(voter, target, true);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(ErrorCode(r), 4032);
    }
    // The admin is allowed to do this, so an id far above those in the scratch database gives 404
    // and not 403.
    EXPECT_EQ(roles(admin, voter.id + 100000, true).status, 404);
    auto granted = roles(admin, voter.id, true);
    ASSERT_EQ(granted.status, 200) << granted.body;
    // The token is the one that was refused before, so confirmation is looked up per request and
    // needs no new sign-in.
    auto signed_vote = call("POST", sign_path, blinded, voter.token);
    EXPECT_EQ(signed_vote.status, 200) << signed_vote.body;

    ASSERT_EQ(roles(admin, voter.id, false).status, 200);
    // Withdrawal works at once as well, even though the member has already had a signature for
    // this issue.
    EXPECT_EQ(ErrorCode(call("POST", sign_path, blinded, voter.token)), 4032);
}

// The same confirmation in the browser's terms: the admin's button on
// /users, the issue page's sentence for a member not yet confirmed.
TEST_F(SelfServiceTest, AdminsConfirmMembersOnTheMemberList) {
    Member admin = member("web-admin");
    Member voter = member("web-voter");
    sql("UPDATE users_roles SET role_id = (SELECT id FROM roles WHERE code = 'admin') "
        "WHERE user_id = " +
        std::to_string(admin.id));
    const std::string admin_cookie = "Cookie: session=" + webSession(admin.email);
    const std::string voter_cookie = "Cookie: session=" + webSession(voter.email);
    auto page = [&](const std::string& path, const std::string& cookie) {
        return Fetch({.url = server_->Url(path), .headers = {cookie}});
    };
    // The value is passed as text, not as a bool, so that a malformed one can be sent too.
    auto approve = [&](const std::string& cookie, std::int64_t id, const std::string& value) {
        return Fetch({.method = "PUT",
                      .url = server_->Url("/users/" + std::to_string(id) + "/member"),
                      .headers = {cookie, "Content-Type: application/x-www-form-urlencoded"},
                      .body = "member=" + value});
    };

    auto list = page("/users", admin_cookie);
    ASSERT_EQ(list.status, 200);
    const std::string row_start = "<tr id=\"user-" + std::to_string(voter.id) + "\">";
    // If the row is missing, find() gives npos and substr() throws, which fails the test. The 2000
    // bytes must reach as far as the button, so a longer row needs a larger window here and in the
    // check at the end.
    const std::string row = list.body.substr(list.body.find(row_start), 2000);
    EXPECT_NE(row.find("Als Mitglied bestätigen"), std::string::npos) << row;
    auto issue = call("POST", "/v1/issues",
                      body({{"title", "Web"},
                            {"description", "Frage"},
                            {"start_time", "2026-01-01T00:00:00Z"},
                            {"end_time", "2030-01-01T00:00:00Z"},
                            {"options", json::array{"A", "B"}}}),
                      admin.token);
    ASSERT_EQ(issue.status, 201) << issue.body;
    const std::string issue_path =
        "/issues/" + std::to_string(parse(issue).at("issue").at("id").as_int64());
    const std::string waiting = "Sie können noch nicht abstimmen";
    EXPECT_NE(page(issue_path, voter_cookie).body.find(waiting), std::string::npos);

    // Both refusals come before the real approval, because afterwards they could no longer show
    // that the member was still waiting.
    EXPECT_EQ(approve(voter_cookie, voter.id, "true").status, 403) << "approved itself";
    EXPECT_EQ(approve(admin_cookie, voter.id, "maybe").status, 400);
    auto done = approve(admin_cookie, voter.id, "true");
    EXPECT_EQ(done.status, 200);
    // HX-Redirect is the htmx header that makes the browser load the given page, which is why the
    // status is 200 and not a 303.
    EXPECT_EQ(done.Header("HX-Redirect"), "/users");
    EXPECT_EQ(page(issue_path, voter_cookie).body.find(waiting), std::string::npos);
    list = page("/users", admin_cookie);
    // The row now offers the opposite action, to withdraw the confirmation, so the list shows the
    // stored state.
    EXPECT_NE(list.body.substr(list.body.find(row_start), 2000).find("Bestätigung entziehen"),
              std::string::npos);
}

// The new PUT routes share their position with a member's id: the fixed
// names answer as before and an id still has no PUT.
TEST_F(SelfServiceTest, PutBesideAMemberIdAnswersAsBefore) {
    Member m = member("routes");
    auto id = call("PUT", "/v1/users/" + std::to_string(m.id), "{}", m.token);
    // The id matches a route that has other methods, so the answer is 405 with the permitted ones
    // in Allow, and PUT must not be among them.
    EXPECT_EQ(id.status, 405);
    EXPECT_EQ(id.Header("Allow"), "DELETE, GET, OPTIONS");
    auto activated = call("PUT", "/v1/users/activated", body({{"token", "short"}}));
    EXPECT_EQ(activated.status, 422);
    // The complaint about the token's length shows that "activated" reached its own handler and
    // was not taken for a member's id.
    EXPECT_EQ(ErrorDetails(activated), "token: must be 26 bytes long\n");
    // Below an id, an unknown name matches no route at all and gives 404, not 405.
    EXPECT_EQ(call("PUT", "/v1/users/" + std::to_string(m.id) + "/unknown", "{}", m.token).status,
              404);
}

}  // namespace
}  // namespace e2e
