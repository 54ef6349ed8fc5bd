// Member accounts over real HTTP: registration in each environment with the
// real SMTP server, activation, sign-in and sign-out, the bearer-token parsing
// and route guards, deletion rules, and the per-client rate limiter.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/answers.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/mail.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Sign-in uses this password while registerMember() takes the default of RegistrationJSON(), so
// the two must be equal. Its 13 bytes lie within the allowed 8 to 72.
const std::string kPassword = "pa55word-long";

// One JSON call to the API; `token` becomes a bearer credential.
struct Api {
    const Server& server;

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& token = "") const {
        return Fetch(ApiRequest(method, server.Url(path), token, body));
    }
    // Sends `value` exactly as given, with no "Bearer " put in front, so that malformed
    // credentials can be tried.
    HttpResponse withAuthorization(const std::string& path, const std::string& value) const {
        return Fetch({.url = server.Url(path), .headers = {"Authorization: " + value}});
    }
};

// Throws when the body isn't JSON or isn't an object, so check the status before calling it: a
// failed assertion says more than the exception.
json::object parse(const HttpResponse& r) {
    auto v = json::parse(r.body);
    return v.as_object();
}

std::string credentials(const std::string& email, const std::string& password = kPassword) {
    return json::serialize(json::object{{"email", email}, {"password", password}});
}

// A registered member: its id and the authentication token of registration.
struct Member {
    std::int64_t id = 0;
    std::string token;
    json::object user;
};

// Google Test's ASSERT macros need a function returning void, so a failure is recorded with EXPECT
// and an empty Member goes back. The caller stops the test by asserting that the id isn't 0.
Member registerMember(const Api& api, const std::string& email) {
    auto r = api.call("POST", "/v1/users", RegistrationJSON(email));
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    auto body = parse(r);
    Member m;
    m.user = body.at("user").as_object();
    m.id = m.user.at("id").as_int64();
    m.token = std::string(body.at("authentication_token").at("token").as_string());
    return m;
}

// A response may carry several Vary lines, and Authorization may be one name in a longer list, so
// the lines are searched for it as a substring, with its exact letter case.
bool variesOnAuthorization(const HttpResponse& r) {
    for (const auto& v : r.Headers("Vary")) {
        if (v.find("Authorization") != std::string::npos) return true;
    }
    return false;
}

// --- production: the whole way of a new member, with the real mail ---------

TEST(AccountsProduction, RegisterMailActivateSignInAndOut) {
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    ScratchDatabase db;
    Server server(db.Dsn(), SmtpSettings({"-env", "production", "-limiter-enabled=false"}),
                  SmtpEnvironment());
    Api api{server};
    const std::string email = UniqueEmail("prod");

    Member m = registerMember(api, email);
    ASSERT_NE(m.id, 0);
    EXPECT_FALSE(m.user.at("activated").as_bool());
    EXPECT_EQ(db.Query("SELECT r.code FROM users_roles ur JOIN roles r ON r.id = ur.role_id "
                       "WHERE ur.user_id = " +
                       std::to_string(m.id)),
              "viewer");

    auto mail = awaitMail(email, 20s);
    ASSERT_TRUE(mail) << "no welcome mail arrived";
    const std::string plain = partText(*mail, "text/plain");
    // The token is taken from the plain part and the HTML part must link the same one, so either
    // part is enough to activate.
    const std::string activation = tokenIn(plain);
    ASSERT_EQ(activation.size(), 26U) << plain;
    EXPECT_NE(plain.find("user ID number is " + std::to_string(m.id)), std::string::npos);
    EXPECT_NE(partText(*mail, "text/html").find("zelkapp://activate?token=" + activation),
              std::string::npos);

    // Signed in but not activated: its own record yes, permission routes no.
    EXPECT_EQ(api.call("GET", "/v1/users/me", "", m.token).status, 200);
    auto inactive = api.call("GET", "/v1/users", "", m.token);
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(ErrorCode(inactive), 4031);

    const std::string activate = json::serialize(json::object{{"token", activation}});
    // Sent without a credential: the activation token in the body alone says which member is
    // meant. The second try below must fail like a token never issued, since activation uses the
    // token up.
    auto first = api.call("PUT", "/v1/users/activated", activate);
    ASSERT_EQ(first.status, 200) << first.body;
    auto activated = parse(first).at("user").as_object();
    EXPECT_TRUE(activated.at("activated").as_bool());
    EXPECT_EQ(activated.at("alt_name"), "Eri");
    EXPECT_EQ(activated.at("address"), "Ring 1, Wien");
    auto again = api.call("PUT", "/v1/users/activated", activate);
    EXPECT_EQ(again.status, 422);
    EXPECT_EQ(ErrorDetails(again), "token: invalid or expired activation token\n");

    auto login = api.call("POST", "/v1/tokens/authentication", credentials(email));
    ASSERT_EQ(login.status, 201) << login.body;
    auto token_object = parse(login).at("authentication_token").as_object();
    EXPECT_EQ(token_object.size(), 2U);  // token and expiry, nothing else
    const std::string token = std::string(token_object.at("token").as_string());
    ASSERT_EQ(token.size(), 26U);

    auto me = api.call("GET", "/v1/users/me", "", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_TRUE(parse(me).at("user").at("activated").as_bool());

    auto logout = api.call("DELETE", "/v1/tokens/authentication", "", token);
    ASSERT_EQ(logout.status, 200);
    EXPECT_EQ(parse(logout).at("message"), "authentication token successfully deleted");
    auto refused = api.call("GET", "/v1/users/me", "", token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(ErrorCode(refused), 4012);
    // Only the presented token is gone; the one of registration still works.
    EXPECT_EQ(api.call("GET", "/v1/users/me", "", m.token).status, 200);
}

// A TCP relay to the test SMTP server that holds the server's greeting back
// for `hold` (forever when nullopt), so a mail stays in flight that long.
class SlowRelay {
  public:
    // Listening happens in the body, when the default initialisers of listener_ and port_ have
    // already run and can't overwrite the result. The thread starts last, since run() uses the
    // other members.
    SlowRelay(int upstream, std::optional<std::chrono::milliseconds> hold) : hold_(hold) {
        listener_ = testsupport::ListenLoopback(port_);
        thread_ = std::thread([this, upstream] { run(upstream); });
    }
    // Wakes run() from its waits: stop_ ends the hold, shutting the listener ends accept4(), and
    // shutting the two connections ends recv() in the pumps. The descriptors are closed only after
    // join(); closed earlier, their numbers could be reused while the thread still works with
    // them.
    ~SlowRelay() {
        {
            // Set under the mutex, so that run() can't test the predicate, miss the change and
            // then sleep through the notification.
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        for (int fd : {client_.load(), server_.load()}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        for (int fd : {listener_, client_.load(), server_.load()}) {
            if (fd >= 0) ::close(fd);
        }
    }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    // Whether a client connected within `timeout`.
    bool AwaitClient(std::chrono::milliseconds timeout) const {
        // Polls every 10 ms. client_ is set on accept, before the hold begins, so the answer can
        // be true while the greeting is still held back. The check after the loop catches a
        // connection made during the last sleep.
        for (auto until = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < until;) {
            if (client_ >= 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return client_ >= 0;
    }

  private:
    // Copies one direction until the sender ends or an error occurs, then closes only the write
    // side of `to`, so the other direction can still finish.
    static void pump(int from, int to) {
        char buf[8192];
        // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end
        // the test process. A short send counts as the end too.
        for (ssize_t n; (n = ::recv(from, buf, sizeof buf, 0)) > 0;) {
            if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    void run(int upstream) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // Published before the hold, because AwaitClient() waits for it and the destructor needs
        // it to cut a connection that is still held.
        client_ = client;
        {
            std::unique_lock lk(mu_);
            auto stopping = [this] { return stop_; };
            if (hold_) {
                // True means that stop_ was set during the hold, so nothing is relayed; false
                // means that the hold has run out, 1500 ms in the test below, and the relay
                // begins.
                if (cv_.wait_for(lk, *hold_, stopping)) return;
            } else {
                cv_.wait(lk, stopping);
                return;
            }
        }
        // The lock is released before this point: relaying can take long, and the destructor needs
        // the mutex to set stop_.
        const int server = testsupport::ConnectLoopback(static_cast<std::uint16_t>(upstream));
        if (server < 0) return;
        server_ = server;
        // One pump runs on a second thread because both block in recv(), and SMTP needs the two
        // directions at once. Both use the descriptors, so `up` is joined before run() returns and
        // the destructor closes them.
        std::thread up([client, server] { pump(client, server); });
        pump(server, client);
        up.join();
    }

    std::optional<std::chrono::milliseconds> hold_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // -1 until there is a connection. Atomic because run() writes it on its own thread while
    // AwaitClient() and the destructor read it on the test's; the same goes for server_.
    std::atomic<int> client_{-1};
    std::atomic<int> server_{-1};
    std::thread thread_;
};

// A stop waits for a welcome mail in flight, within its 5 seconds: the mail
// (the member's only activation token) arrives and the process ends cleanly.
// A mail still on its way at the deadline is logged and the stop fails.
TEST(AccountsProduction, ShutdownWaitsForTheWelcomeMail) {
    REQUIRE_SERVICE("MOLVAN_TEST_SMTP_HOST");
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> hold;
        int status;
    } cases[] = {
        {"mail done within the deadline", 1500ms, 0},
        {"mail still on its way", std::nullopt, 1},
    };
    // The relay is declared before the server and so destroyed after it: in the second case the
    // greeting is withheld for the server's whole life.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDatabase db;
        SlowRelay relay(std::stoi(env("MOLVAN_TEST_SMTP_PORT")), c.hold);
        Server server(db.Dsn(),
                      SmtpSettings({"-env", "production", "-limiter-enabled=false"},
                                   std::to_string(relay.Port())),
                      SmtpEnvironment());
        Api api{server};
        const std::string email = UniqueEmail("stop");
        ASSERT_NE(registerMember(api, email).id, 0);
        // SIGTERM has to meet a mail already in flight; sent sooner, it could find no background
        // work to wait for, and the first case would prove nothing.
        ASSERT_TRUE(relay.AwaitClient(10s)) << "the mail never left";

        auto start = std::chrono::steady_clock::now();
        server.Proc().Signal(SIGTERM);
        // 5 s of stop, then the exit; the slack is for sanitizer builds on a busy machine.
        ASSERT_EQ(server.Proc().Wait(15s), c.status) << server.Proc().Stdout();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
        const std::string out = server.Proc().Stdout();
        // A hold of 1.5 s ends inside the 5 s, so the mail is delivered and the exit status is 0;
        // with no end to the hold the deadline strikes and the status is 1.
        if (c.status == 0) {
            EXPECT_TRUE(awaitMail(email, 5s)) << "the welcome mail was lost";
            EXPECT_NE(out.rfind(R"("message":"stopped server")"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(R"("message":"background tasks still running at shutdown")"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find(R"("level":"FATAL")"), std::string::npos) << out;
        }
    }
}

TEST(AccountsProduction, MailThatCannotBeSentStillRegisters) {
    ScratchDatabase db;
    // Nothing listens on this port: the background send fails at connect.
    Server server(db.Dsn(), {"-env", "production", "-limiter-enabled=false", "-smtp-host",
                             "127.0.0.1", "-smtp-port", std::to_string(FreePort())});
    Api api{server};
    Member m = registerMember(api, UniqueEmail("nosmtp"));
    ASSERT_NE(m.id, 0);
    // The answer to the registration says nothing of the mail, so the failed send is looked for in
    // the log. The account and its activation token must survive the failure.
    EXPECT_TRUE(server.Proc().WaitForStdout(R"("level":"ERROR")", 20s)) << server.Proc().Stdout();
    EXPECT_EQ(api.call("GET", "/v1/users/me", "", m.token).status, 200);
    EXPECT_EQ(db.Query("SELECT count(*) FROM tokens WHERE scope = 'activation'"), "1");
}

// --- the other environments -------------------------------------------------

TEST(AccountsEnvironments, DevelopmentActivatesAndGrantsAdmin) {
    ScratchDatabase db;
    // Without "-env" the server runs as development. Members are active at once there, so no
    // activation token is made for them.
    Server server(db.Dsn(), {"-limiter-enabled=false"});
    Api api{server};
    Member m = registerMember(api, UniqueEmail("dev"));
    ASSERT_NE(m.id, 0);
    EXPECT_TRUE(m.user.at("activated").as_bool());
    EXPECT_EQ(db.Query("SELECT r.code FROM users_roles ur JOIN roles r ON r.id = ur.role_id"),
              "admin");
    EXPECT_EQ(db.Query("SELECT count(*) FROM tokens WHERE scope = 'activation'"), "0");
    // The registration token works at once, on a route that needs "users:read".
    EXPECT_EQ(api.call("GET", "/v1/users", "", m.token).status, 200);
}

TEST(AccountsEnvironments, StagingNeverActivates) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-env", "staging", "-limiter-enabled=false"});
    Api api{server};
    Member m = registerMember(api, UniqueEmail("staging"));
    ASSERT_NE(m.id, 0);
    EXPECT_FALSE(m.user.at("activated").as_bool());
    EXPECT_EQ(db.Query("SELECT count(*) FROM tokens WHERE scope = 'activation'"), "0");
    EXPECT_EQ(ErrorCode(api.call("GET", "/v1/users", "", m.token)), 4031);
    // No activation token exists, so none can work: not even the member's own
    // authentication token, which has the other scope.
    auto r =
        api.call("PUT", "/v1/users/activated", json::serialize(json::object{{"token", m.token}}));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(ErrorDetails(r), "token: invalid or expired activation token\n");
}

// --- one development server for the request-level rules -----------------------

class AccountsTest : public ::testing::Test {
  protected:
    // One server and one database serve the whole suite, so tests see each other's rows: addresses
    // come from UniqueEmail(), and a count over a whole table includes what other tests stored.
    // The limiter is off because the requests come from one client in quick succession.
    static void SetUpTestSuite() {
        db_ = std::make_unique<ScratchDatabase>();
        server_ = std::make_unique<Server>(db_->Dsn(),
                                           std::vector<std::string>{"-limiter-enabled=false"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        db_.reset();
    }
    static Api api() { return Api{*server_}; }
    static std::string sql(const std::string& q) { return db_->Query(q); }
    // Replaces the member's roles with `role` (none when empty).
    static void setRole(std::int64_t id, const std::string& role) {
        // Works on the tables directly. With id 7 and "viewer" the new row is 7 plus the id of
        // that role. An unknown `role` leaves the member with none, because the SELECT then yields
        // no row to insert.
        sql("DELETE FROM users_roles WHERE user_id = " + std::to_string(id));
        if (!role.empty()) {
            sql("INSERT INTO users_roles SELECT " + std::to_string(id) +
                ", id FROM roles WHERE code = '" + role + "'");
        }
    }

    static std::unique_ptr<ScratchDatabase> db_;
    static std::unique_ptr<Server> server_;
};

std::unique_ptr<ScratchDatabase> AccountsTest::db_;
std::unique_ptr<Server> AccountsTest::server_;

TEST_F(AccountsTest, RegistrationAnswersAndBadBodies) {
    const std::string taken = UniqueEmail("taken");
    Member first = registerMember(api(), taken);
    ASSERT_NE(first.id, 0);
    // The user object: its keys in order, no version, no password.
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.user) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "phone_number", "country", "name",
                                              "alt_name", "date_of_birth", "address", "created",
                                              "last_login", "activated"}));

    // The registration body with one key changed ("-key": removed).
    auto with = [](std::string key, auto value) {
        // A new address on each call keeps the accepted bodies from colliding and leaves the
        // changed key as the only reason for a refusal. "-provider_id" erases "provider_id" and
        // ignores the value.
        auto body = json::parse(RegistrationJSON(UniqueEmail("bad"))).as_object();
        if (key.starts_with('-')) {
            body.erase(key.substr(1));
        } else {
            body[key] = json::value(value);
        }
        return json::serialize(body);
    };
    // The limits count bytes, not letters: both strings have 72 bytes, the second in 36 letters,
    // and pass; one more "a" makes 73 and is refused.
    const std::string a72(72, 'a');
    std::string ae36;
    for (int i = 0; i < 36; ++i) ae36 += "\xc3\xa4";  // 36 × "ä" = 72 bytes
    // In "7 bytes in 4 letters" the literal is split before "a" because a hex escape takes in the
    // hex digits that follow: "\xa4a" would be one escape. The NUL case passes a length of 9,
    // without which the string would end after "abcd". The "taken username" case relies on
    // registerMember() having used the address as the username.
    struct Case {
        std::string name, body;
        long status;
        std::string want;  // the details (422) or the message (400)
    } cases[] = {
        {"empty body", "", 400, "body must not be empty"},
        {"two values", "{}{}", 400, "body must only contain a single JSON value"},
        {"unknown key", with("nickname", "x"), 400, "body contains unknown key \"nickname\""},
        {"provider as text", with("provider_id", "1"), 400,
         "body contains incorrect JSON type for field \"provider_id\""},
        {"password as number", with("password", 12345678), 400,
         "body contains incorrect JSON type for field \"password\""},
        {"bad date", with("date_of_birth", "1.4.1990"), 400, ""},
        {"no provider", with("-provider_id", nullptr), 422, "provider_id: must be 1\n"},
        {"other provider", with("provider_id", 2), 422, "provider_id: must be 1\n"},
        {"no email", with("email", ""), 422, "email: must be provided\n"},
        {"bad email", with("email", "nobody"), 422, "email: must be a valid email address\n"},
        {"no password", with("password", ""), 422, "password: must be provided\n"},
        {"7 bytes", with("password", "1234567"), 422, "password: must be at least 8 bytes long\n"},
        {"7 bytes in 4 letters",
         with("password",
              "\xc3\xa4\xc3\xa4\xc3\xa4"
              "a"),
         422, "password: must be at least 8 bytes long\n"},
        {"73 bytes", with("password", a72 + "a"), 422,
         "password: must not be more than 72 bytes long\n"},
        {"73 bytes in 37 letters", with("password", ae36 + "a"), 422,
         "password: must not be more than 72 bytes long\n"},
        {"NUL in password", with("password", std::string("abcd\0efgh", 9)), 422,
         "password: must not contain NUL characters\n"},
        {"all rules at once", json::serialize(json::object{{"email", "x"}, {"password", "short"}}),
         422,
         "email: must be a valid email address\npassword: must be at least 8 bytes long\n"
         "provider_id: must be 1\n"},
        {"taken email", RegistrationJSON(taken, kPassword, "someone-else"), 422,
         "email: a user with this email address already exists\n"},
        {"taken username", RegistrationJSON(UniqueEmail("other"), kPassword, taken), 422,
         "username: a user with this username already exists\n"},
        // Rules first: the duplicate is found only when storing.
        {"taken email, short password", RegistrationJSON(taken, "short", "x"), 422,
         "password: must be at least 8 bytes long\n"},
        {"8 bytes", with("password", "12345678"), 201, ""},
        {"8 bytes in 4 letters", with("password", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), 201, ""},
        {"72 bytes", with("password", a72), 201, ""},
        {"72 bytes in 36 letters", with("password", ae36), 201, ""},
        {"no alternative name", with("alt_name", nullptr), 201, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = api().call("POST", "/v1/users", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 422) {
            EXPECT_EQ(ErrorCode(r), 4221);
            EXPECT_EQ(ErrorDetails(r), c.want);
        } else if (c.status == 400 && !c.want.empty()) {
            // An empty `want` means that the wording isn't checked, as for the bad date.
            EXPECT_EQ(ErrorMessage(r), c.want);
        }
        EXPECT_TRUE(variesOnAuthorization(r));
    }
    // The refused attempts to reuse the address stored nothing. The next count covers the whole
    // shared table, so no other test of the suite may register a member without an alternative
    // name.
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email = '" + taken + "'"), "1");
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE alt_name IS NULL"), "1");
}

TEST_F(AccountsTest, SignInChecksOnlyPresenceThenCredentials) {
    const std::string email = UniqueEmail("login");
    ASSERT_NE(registerMember(api(), email).id, 0);
    // A wrong password and an unknown address give the same 401 with 4011, so status and code
    // don't tell whether an account exists.
    struct Case {
        std::string name, body;
        long status;
        std::int64_t code;
        std::string details;
    } cases[] = {
        {"empty object", "{}", 422, 4221, "email: must be provided\npassword: must be provided\n"},
        {"email as number", R"({"email": 7, "password": "x"})", 400, 0, ""},
        {"unknown key", R"({"email": "a@b", "password": "x", "otp": 1})", 400, 0, ""},
        {"wrong password", credentials(email, "not-the-password"), 401, 4011, ""},
        {"unknown email", credentials(UniqueEmail("nobody")), 401, 4011, ""},
        // No format or length rule here: a short password is just wrong.
        {"short password", credentials(email, "x"), 401, 4011, ""},
        {"right", credentials(email), 201, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = api().call("POST", "/v1/tokens/authentication", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status >= 400) {
            EXPECT_EQ(ErrorCode(r), c.code);
        }
        if (c.status == 422) {
            EXPECT_EQ(ErrorDetails(r), c.details);
        }
    }
}

TEST_F(AccountsTest, OneAccountPerAddressWhateverTheCase) {
    const std::string lower = UniqueEmail("case");
    std::string mixed = lower;
    // Raises every second character, so "anna@x" becomes "AnNa@x"; characters that aren't letters
    // stay as they are.
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    Member m = registerMember(api(), mixed);
    ASSERT_NE(m.id, 0);
    EXPECT_EQ(m.user.at("email").as_string(), mixed);  // kept as typed

    // Another spelling of the address (and another login name) is the same address.
    auto again = api().call("POST", "/v1/users", RegistrationJSON(lower, kPassword, lower + "-2"));
    ASSERT_EQ(again.status, 422) << again.body;
    EXPECT_EQ(ErrorDetails(again), "email: a user with this email address already exists\n");
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE lower(email) = '" + lower + "'"), "1");

    // Both spellings must sign in, and to the same id: sign-in ignores letter case just as the
    // check for duplicates does.
    for (const std::string& spelling : {lower, mixed}) {
        SCOPED_TRACE(spelling);
        auto r = api().call("POST", "/v1/tokens/authentication", credentials(spelling));
        ASSERT_EQ(r.status, 201) << r.body;
        auto token = std::string(parse(r).at("authentication_token").at("token").as_string());
        auto me = api().call("GET", "/v1/users/me", "", token);
        ASSERT_EQ(me.status, 200) << me.body;
        EXPECT_EQ(parse(me).at("user").at("id").as_int64(), m.id);
    }
}

// scripts/migrate and its output, with the exit status.
std::pair<int, std::string> migrate(const std::string& args) {
    // `args` goes to a shell as it is, so the caller must quote what contains special characters.
    // The script's path is relative, so the tests must run from the directory that holds scripts/.
    // Standard error is merged so that failure texts are caught.
    std::string out;
    FILE* p = popen(("scripts/migrate " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose() returns a wait status, which has to be decoded: an exit with 1 gives 1, an end by a
    // signal gives -1.
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(AccountsMigration, AddressesDifferingInCaseStopTheMigration) {
    ScratchDatabase db;
    const std::string target = "'" + db.Dsn() + "' migrations/molvan";
    const std::string step = "0009_users_email_ignore_case";
    // Undo down to this step (and any later one).
    int later = 1;
    // `later` starts at 1 for the step itself and grows by one per later up-file. The zero-padded
    // numbers make name order step order: with files 0010 and 0011 present, the count is 3.
    for (const auto& e : std::filesystem::directory_iterator("migrations/molvan")) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".up.sql") && name > step + ".up.sql") ++later;
    }
    auto [undone, undo_out] = migrate("--down " + std::to_string(later) + " " + target);
    ASSERT_EQ(undone, 0) << undo_out;
    ASSERT_NE(undo_out.find("undo " + step), std::string::npos) << undo_out;
    // Writes to the table directly, past the API's own check for duplicates. A refusal by the
    // database comes out as an exception from Query().
    auto addUser = [&](const std::string& email) {
        db.Query(
            "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
            "activated) VALUES ('" +
            email + "', '', 'AT', 'M', now(), '', true)");
    };
    // The first two rows are the same address in different case, which the schema before this step
    // still accepts. The ids 1 and 2 in the expected message follow from this order in a fresh
    // database.
    addUser("Anna@Example.org");
    addUser("anna@example.ORG");
    addUser("bert@example.org");

    auto [status, out] = migrate(target);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("accounts whose e-mail addresses differ only in letter case: "
                       "anna@example.org (ids 1, 2)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("scripts/migrate: " + step + " failed and was rolled back"),
              std::string::npos)
        << out;
    // The failed step must leave no trace: it isn't recorded as applied, and the constraint it
    // found is still in place.
    EXPECT_EQ(db.Query("SELECT count(*) FROM schema_migrations WHERE name = '" + step + "'"), "0");
    EXPECT_EQ(db.Query("SELECT count(*) FROM pg_constraint WHERE conname = 'users_email_key'"),
              "1");  // the old key is still there

    // With one of the pair removed the same command succeeds, so a failed run can be repeated once
    // the data is mended.
    db.Query("DELETE FROM users WHERE id = 2");
    auto [fixed, fixed_out] = migrate(target);
    ASSERT_EQ(fixed, 0) << fixed_out;
    EXPECT_THROW(addUser("BERT@example.org"), std::runtime_error);
    EXPECT_EQ(db.Query("SELECT email FROM users WHERE id = 1"), "Anna@Example.org");
}

TEST_F(AccountsTest, ActivationTokenRules) {
    // 13 letters of 2 bytes make 26 bytes, which satisfies the length rule, so this token goes on
    // to the lookup and fails there, unlike the one with 10 characters.
    std::string ae13;
    for (int i = 0; i < 13; ++i) ae13 += "\xc3\xa4";  // 26 bytes, 13 letters
    struct Case {
        std::string name, body;
        long status;
        std::string details;
    } cases[] = {
        {"no token", "{}", 422, "token: must be provided\n"},
        {"10 characters", R"({"token": "ABCDEFGHIJ"})", 422, "token: must be 26 bytes long\n"},
        {"never issued", R"({"token": "ABCDEFGHIJKLMNOPQRSTUVWXYZ"})", 422,
         "token: invalid or expired activation token\n"},
        {"26 bytes of 13 letters", json::serialize(json::object{{"token", ae13}}), 422,
         "token: invalid or expired activation token\n"},
        {"token as number", R"({"token": 26})", 400, ""},
        {"unknown key", R"({"token": "x", "user": 1})", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = api().call("PUT", "/v1/users/activated", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 422) {
            EXPECT_EQ(ErrorDetails(r), c.details);
        }
    }
}

TEST_F(AccountsTest, BearerTokensAndGuards) {
    // Development registration makes the three activated admins; the SQL below then takes
    // activation from one and the roles from another. Their tokens were issued before, so the
    // refusals show that both are looked up at request time.
    Member admin = registerMember(api(), UniqueEmail("admin"));
    Member inactive = registerMember(api(), UniqueEmail("inactive"));
    Member roleless = registerMember(api(), UniqueEmail("roleless"));
    ASSERT_TRUE(admin.id && inactive.id && roleless.id);
    sql("UPDATE users SET activated = false WHERE id = " + std::to_string(inactive.id));
    setRole(roleless.id, "");

    // Tokens that look right but resolve to nothing usable.
    auto login = api().call("POST", "/v1/tokens/authentication",
                            credentials(std::string(admin.user.at("email").as_string())));
    const std::string expired =
        std::string(parse(login).at("authentication_token").at("token").as_string());
    // The tokens table holds SHA-256 hashes, so the row is found by hashing the text. An expiry 1
    // ms in the past is enough.
    sql("UPDATE tokens SET expiry = now() - interval '1 millisecond' WHERE hash = sha256('" +
        expired + "')");
    const std::string activation_scope = expired;  // reuse the text under another scope below
    Member gone = registerMember(api(), UniqueEmail("gone"));
    ASSERT_EQ(api().call("DELETE", "/v1/users/" + std::to_string(gone.id), "", gone.token).status,
              200);

    const std::string t = admin.token;
    // The codes tell the cases apart: 4013 for no credential where one is needed, 4012 for a
    // credential that doesn't hold, 4031 for a member not activated and 4032 for a missing
    // permission. A bad credential is refused even on the health check, which an anonymous caller
    // may use: it doesn't fall back to anonymous.
    struct Case {
        std::string name;
        std::optional<std::string> authorization;  // nullopt: no header
        std::string path;
        long status;
        std::int64_t code;
    } cases[] = {
        {"anonymous, open route", std::nullopt, "/v1/healthcheck", 200, 0},
        {"anonymous, signed-in route", std::nullopt, "/v1/users/me", 401, 4013},
        {"anonymous, permission route", std::nullopt, "/v1/users", 401, 4013},
        {"scheme alone", "Bearer", "/v1/healthcheck", 401, 4012},
        {"two spaces", "Bearer  " + t, "/v1/healthcheck", 401, 4012},
        {"lower-case scheme", "bearer " + t, "/v1/healthcheck", 401, 4012},
        {"other scheme", "Basic " + t, "/v1/healthcheck", 401, 4012},
        {"three parts", "Bearer " + t + " x", "/v1/healthcheck", 401, 4012},
        {"25 bytes", "Bearer " + t.substr(1), "/v1/healthcheck", 401, 4012},
        {"27 bytes", "Bearer " + t + "A", "/v1/healthcheck", 401, 4012},
        {"lower-case token", "Bearer " + std::string(26, 'a'), "/v1/healthcheck", 401, 4012},
        {"expired", "Bearer " + expired, "/v1/users/me", 401, 4012},
        {"deleted member", "Bearer " + gone.token, "/v1/users/me", 401, 4012},
        {"activated admin", "Bearer " + t, "/v1/users", 200, 0},
        {"not activated, signed-in route", "Bearer " + inactive.token, "/v1/users/me", 200, 0},
        {"not activated, permission route", "Bearer " + inactive.token, "/v1/users", 403, 4031},
        {"no roles", "Bearer " + roleless.token, "/v1/users", 403, 4032},
        {"no roles, own record", "Bearer " + roleless.token, "/v1/users/me", 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.authorization ? api().withAuthorization(c.path, *c.authorization)
                                 : Fetch({.url = server_->Url(c.path)});
        ASSERT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(variesOnAuthorization(r));
        if (c.status >= 400) {
            EXPECT_EQ(ErrorCode(r), c.code);
            // Only 4012 comes with the "Bearer" challenge; 4013 and the 403 codes come without it.
            EXPECT_EQ(r.Header("WWW-Authenticate"), c.code == 4012 ? "Bearer" : "");
        }
    }

    // A token of the activation scope is no credential.
    sql("UPDATE tokens SET scope = 'activation', expiry = now() + interval '1 hour' WHERE hash = "
        "sha256('" +
        activation_scope + "')");
    // The row that had expired now has an hour left, so its scope is the only thing that can cause
    // this refusal.
    auto r = api().call("GET", "/v1/users/me", "", activation_scope);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorCode(r), 4012);
}

TEST_F(AccountsTest, MembersReadOnlyTheirOwnRecord) {
    // Both are admins by development registration, so the 403 on the other's id shows that the
    // admin role doesn't open someone else's record.
    Member me = registerMember(api(), UniqueEmail("reader"));
    Member other = registerMember(api(), UniqueEmail("other"));
    ASSERT_TRUE(me.id && other.id);
    const std::string id = std::to_string(me.id);
    // A "+" before the id is read as part of the number, so +7 means 7. The 20-digit value doesn't
    // fit a 64-bit integer and is answered like text, with 404. "me" is matched by exact case.
    struct Case {
        std::string param;
        long status;
    } cases[] = {
        {"me", 200}, {id, 200},   {"+" + id, 200}, {std::to_string(other.id), 403},
        {"0", 404},  {"-1", 404}, {"x", 404},      {"99999999999999999999", 404},
        {"ME", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        auto r = api().call("GET", "/v1/users/" + c.param, "", me.token);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(parse(r).at("user").at("id").as_int64(), me.id);
        }
        if (c.status == 403) {
            EXPECT_EQ(ErrorCode(r), 4032);
        }
    }
}

TEST_F(AccountsTest, DeletionRules) {
    Member viewer = registerMember(api(), UniqueEmail("viewer"));
    Member admin = registerMember(api(), UniqueEmail("deleter"));
    Member victim = registerMember(api(), UniqueEmail("victim"));
    ASSERT_TRUE(viewer.id && admin.id && victim.id);
    setRole(viewer.id, "viewer");
    auto path = [](std::int64_t id) { return "/v1/users/" + std::to_string(id); };
    auto exists = [](std::int64_t id) {
        return sql("SELECT count(*) FROM users WHERE id = " + std::to_string(id)) == "1";
    };

    auto anonymous = api().call("DELETE", path(victim.id));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(ErrorCode(anonymous), 4013);
    auto refused = api().call("DELETE", path(victim.id), "", viewer.token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(ErrorCode(refused), 4032);
    EXPECT_TRUE(exists(victim.id));

    // "me" works for reading but is no valid id here, so it gives 404 like 0 or text.
    for (const std::string bad : {"0", "-1", "x", "me", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(api().call("DELETE", "/v1/users/" + bad, "", admin.token).status, 404);
    }
    auto deleted = api().call("DELETE", path(victim.id), "", admin.token);
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(parse(deleted).at("message"), "user successfully deleted");
    EXPECT_FALSE(exists(victim.id));
    EXPECT_EQ(api().call("DELETE", path(victim.id), "", admin.token).status, 404);

    // A member without "users:read" may still delete itself, and everything of it goes.
    ASSERT_EQ(api().call("DELETE", path(viewer.id), "", viewer.token).status, 200);
    EXPECT_FALSE(exists(viewer.id));
    EXPECT_EQ(sql("SELECT count(*) FROM tokens WHERE user_id = " + std::to_string(viewer.id)), "0");
}

TEST_F(AccountsTest, MemberListPagesAndRules) {
    Member admin = registerMember(api(), UniqueEmail("lister"));
    ASSERT_NE(admin.id, 0);
    auto list = [&](const std::string& query) {
        return api().call("GET", "/v1/users" + query, "", admin.token);
    };
    struct Case {
        std::string query, details;
    } invalid[] = {
        {"?page_size=101", "page_size: must be a maximum of 100\n"},
        {"?sort=password", "sort: invalid sort value\n"},
        {"?page=abc", "page: must be an integer value\n"},
        {"?page=0&page_size=0",
         "page: must be greater than zero\npage_size: must be greater than "
         "zero\n"},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.query);
        auto r = list(c.query);
        ASSERT_EQ(r.status, 422);
        EXPECT_EQ(ErrorDetails(r), c.details);
    }

    auto sorted = list("?sort=-email&page_size=2");
    ASSERT_EQ(sorted.status, 200);
    auto body = parse(sorted);
    auto users = body.at("users").as_array();
    ASSERT_EQ(users.size(), 2U);
    EXPECT_GT(std::string(users[0].at("email").as_string()),
              std::string(users[1].at("email").as_string()));
    auto meta = body.at("metadata").as_object();
    EXPECT_EQ(meta.at("current_page"), 1);
    EXPECT_EQ(meta.at("page_size"), 2);
    const std::int64_t total = meta.at("total_records").as_int64();
    // The total counts stored members, not the 2 on this page. The comparison holds because the
    // suite's tests run one after another, so nobody registers in between.
    EXPECT_EQ(std::to_string(total), sql("SELECT count(*) FROM users"));

    // Past the last page: users is null and metadata empty.
    auto past = list("?page=1000000");
    ASSERT_EQ(past.status, 200);
    // The whole body is compared as text, so tabs, key order and the final newline are part of
    // what is checked.
    EXPECT_EQ(past.body, "{\n\t\"metadata\": {},\n\t\"users\": null\n}\n");
}

TEST_F(AccountsTest, SignOutNeedsTheTokenAndDeletesOnlyIt) {
    const std::string email = UniqueEmail("logout");
    Member m = registerMember(api(), email);
    ASSERT_NE(m.id, 0);
    // Without a token there is nothing to delete, hence 4013. After the sign-out the same token
    // gives 4012, and signing out with it again is refused rather than answered as done.
    auto anonymous = api().call("DELETE", "/v1/tokens/authentication");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(ErrorCode(anonymous), 4013);

    auto out = api().call("DELETE", "/v1/tokens/authentication", "", m.token);
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(ErrorCode(api().call("GET", "/v1/users/me", "", m.token)), 4012);
    EXPECT_EQ(api().call("DELETE", "/v1/tokens/authentication", "", m.token).status, 401);
}

// bcrypt runs on the handler pool: health checks are answered while a crowd
// of logins is still hashing.
TEST_F(AccountsTest, HealthChecksAnswerWhileLoginsHash) {
    const std::string email = UniqueEmail("crowd");
    ASSERT_NE(registerMember(api(), email).id, 0);
    constexpr int kLogins = 32;
    std::atomic<int> finished{0}, created{0};
    // Declared after the counters and the address, which the threads use by reference.
    // std::jthread joins when destroyed, so an early return through ASSERT in the loop below still
    // waits for the threads before those variables go.
    std::vector<std::jthread> logins;
    for (int i = 0; i < kLogins; ++i) {
        logins.emplace_back([&] {
            auto r = api().call("POST", "/v1/tokens/authentication", credentials(email));
            if (r.status == 201) ++created;
            // Counts failed logins as well, so the loop below ends even if none succeeds.
            ++finished;
        });
    }
    int answered_meanwhile = 0;
    while (finished.load() < kLogins) {
        auto r = Fetch({.url = server_->Url("/v1/healthcheck"), .timeout_ms = 2'000});
        ASSERT_EQ(r.status, 200) << r.error;
        // Tested again after the answer: a check that finished after the last login proves nothing
        // and isn't counted.
        if (finished.load() < kLogins) ++answered_meanwhile;
    }
    logins.clear();
    EXPECT_EQ(created.load(), kLogins);
    // 32 hashes at cost 12 take a good part of a second even on many cores;
    // a server that hashed on its I/O threads would answer hardly any check.
    EXPECT_GE(answered_meanwhile, 3);
}

// --- the rate limiter, with its defaults (burst 4, 2 per second) ------------

TEST(AccountsRateLimit, BurstThenRefusedThenRefilled) {
    ScratchDatabase db;
    Server server(db.Dsn());  // the fixture's start-up checks spend 127.0.0.1's tokens
    const std::string v6 = "http://[::1]:" + std::to_string(server.Port()) + "/v1/healthcheck";
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto r = Get(v6);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_TRUE(variesOnAuthorization(r));
    }
    // At 2 per second a new token takes half a second, longer than the four requests should need,
    // so the fifth is refused.
    auto limited = Get(v6);
    ASSERT_EQ(limited.status, 429);
    EXPECT_EQ(ErrorMessage(limited), "rate limit exceeded");
    EXPECT_FALSE(variesOnAuthorization(limited));  // refused before Authenticate

    // Another client has a bucket of its own.
    EXPECT_EQ(Get(server.Url("/v1/healthcheck")).status, 200);
    // About half a second later one more request passes, and only one.
    std::this_thread::sleep_for(600ms);
    // 600 ms at 2 per second add 1.2 tokens: the first request takes one, and what is left, about
    // 0.2, isn't enough for the second.
    EXPECT_EQ(Get(v6).status, 200);
    EXPECT_EQ(Get(v6).status, 429);
}

}  // namespace
}  // namespace e2e
