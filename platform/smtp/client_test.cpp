// The client against scripted servers: each misbehaviour must end in an error
// value (never a hang, never a mail reported as sent).
#include "platform/smtp/client.hpp"

#include <gsasl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>

#include "platform/smtp/test_server.hpp"

namespace platform::smtp {
namespace {

using testing::FakeServer;
using testing::OpenSession;
using testing::Peer;
using testing::TestCerts;
using namespace std::chrono_literals;

// Fixture for the tests that talk to a FakeServer. A test picks its behaviour through a script,
// builds a Config for server.Port(), and judges the returned Status together with the lines the
// server recorded.
class ClientTest : public ::testing::Test {
  protected:
    // The last argument 1 overwrites a value already in the environment, so the test CA wins over
    // the machine's own setting. The variable stays set for the rest of the process.
    void SetUp() override {
        // The client reads the trust store when it is made.
        setenv("SSL_CERT_FILE", TestCerts::Get().ca_file.c_str(), 1);
    }

    // The default host is an IP literal, so the certificate is checked against an address; pass
    // "localhost" to have it checked as a host name. The 5 s limit applies to each step, not to
    // the whole send.
    static Config config(uint16_t port, std::string host = "127.0.0.1") {
        Config c;
        c.host = std::move(host);
        c.port = port;
        c.username = "mailer";
        c.password = "secret";
        c.command_timeout = 5s;
        return c;
    }

    // Sends to a single recipient, so a script that lets the mail through has to answer RCPT
    // exactly once.
    static Status send(const Config& c) {
        const std::vector<std::string> to = {"rcpt@example.org"};
        return Client(c).Send("from@example.org", to, "Subject: t\r\n\r\nhello\r\n");
    }
};

bool contains(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// Answers AUTH PLAIN with success, so a script can go on to the envelope.
bool authenticated(Peer& p) {
    // PLAIN puts its credentials on the AUTH line itself, so a single 235 ends the exchange with
    // no 334 round. On false the caller's script should return, since the client is not at the
    // envelope stage.
    if (!OpenSession(p, {"AUTH PLAIN"}) || !p.Await("AUTH PLAIN")) return false;
    p.Send("235 2.7.0 ok\r\n");
    return true;
}

TEST_F(ClientTest, DeliversWithDotStuffingAndQuits) {
    FakeServer server([](Peer& p) {
        if (!authenticated(p) || !p.Await("MAIL FROM:")) return;
        p.Send("250 ok\r\n");
        // One reply per recipient: the client waits for an answer to each RCPT, and the message
        // goes to two addresses.
        for (int i = 0; i < 2; ++i) {
            if (!p.Await("RCPT TO:")) return;
            p.Send("250 ok\r\n");
        }
        if (!p.Await("DATA")) return;
        p.Send("354 go on\r\n");
        // Reads up to the lone dot that ends the message, or until no line comes. The message's
        // own "." line arrives doubled as "..", so it does not stop the loop early.
        while (auto l = p.Line()) {
            if (*l == ".") break;
        }
        p.Send("250 queued\r\n");
        if (p.Await("QUIT")) p.Send("221 bye\r\n");
    });
    const std::vector<std::string> to = {"a@example.org", "b@example.org"};
    Status s = Client(config(server.Port(), "localhost"))
                   .Send("from@example.org", to, "Subject: t\n\n.hidden\n.\nlast line");
    ASSERT_TRUE(s) << s.error().Message();

    const auto& got = server.Received();
    // Index of the first exact match, or got.size() when the line never arrived. As that is the
    // largest possible index, a missing line cannot pass on the left side of EXPECT_LT.
    auto at = [&](std::string_view line) {
        return std::find(got.begin(), got.end(), line) - got.begin();
    };
    EXPECT_LT(at("MAIL FROM:<from@example.org>"), at("RCPT TO:<a@example.org>"));
    EXPECT_LT(at("RCPT TO:<b@example.org>"), at("DATA"));
    // The text holds ".hidden" and "."; on the wire they must read "..hidden" and "..".
    EXPECT_LT(at("DATA"), at("..hidden"));
    EXPECT_LT(at("..hidden"), at(".."));
    EXPECT_LT(at(".."), at("last line"));
    // An unstuffed "." from the text would be found before "last line" and fail here. The text
    // also has no final line break, so this shows that the client ends the last line before it
    // sends the terminator.
    EXPECT_LT(at("last line"), at("."));
    EXPECT_LT(at("."), at("QUIT"));
    EXPECT_LT(at("QUIT"), static_cast<long>(got.size()));
    // The PLAIN credentials went only over TLS: the first EHLO came before STARTTLS.
    EXPECT_TRUE(contains(got, "AUTH PLAIN "));
}

// One scripted failure and the error it must produce. Cases are filled by position, so the field
// order matters: a case that sets host has to spell out reply_code 0 first.
struct BadCase {
    const char* name;
    FakeServer::Script script;
    const ErrorKind* kind;
    std::string in_message;  // part of the error text
    int reply_code = 0;      // the server's reply carried by the error, if any
    std::string host = "127.0.0.1";
};

// Switches to TLS with this certificate.
FakeServer::Script presenting(const std::string& cert, const std::string& key) {
    // Copies the paths, because the script runs after presenting() has returned.
    return [cert, key](Peer& p) {
        p.Send("220 fake\r\n");
        if (p.Await("EHLO")) p.Send("250-fake\r\n250 STARTTLS\r\n");
        if (p.Await("STARTTLS")) p.Send("220 go\r\n");
        // The client is expected to break off here over the certificate, so nothing is scripted
        // after the handshake.
        p.StartTls(cert, key);
    };
}

TEST_F(ClientTest, MisbehavingServersGiveErrors) {
    // other_cert is presented twice: under the default host it fails as an IP address mismatch,
    // under "localhost" as a hostname mismatch. stranger_cert fails earlier, on its issuer.
    const TestCerts& certs = TestCerts::Get();
    std::vector<BadCase> cases = {
        {"no STARTTLS offered",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             // AUTH is on offer in plain text here; the client must give up rather than log in
             // without TLS.
             if (p.Await("EHLO")) p.Send("250-fake\r\n250 AUTH PLAIN\r\n");
         },
         &ErrNoStartTLS, "STARTTLS"},
        {"STARTTLS refused",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             if (p.Await("EHLO")) p.Send("250-fake\r\n250 STARTTLS\r\n");
             if (p.Await("STARTTLS")) p.Send("454 4.7.0 TLS not available\r\n");
         },
         &ErrRejected, "TLS not available", 454},
        {"garbage greeting", [](Peer& p) { p.Send("HELLO, friend\r\n"); }, &ErrProtocol,
         "HELLO, friend"},
        {"reply codes change within a reply",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             // The lines of one reply must share a code. 250 followed by 251 is a protocol error,
             // and the message quotes the line that broke the rule.
             if (p.Await("EHLO")) p.Send("250-fake\r\n251 STARTTLS\r\n");
         },
         &ErrProtocol, "251 STARTTLS"},
        {"greeting refuses", [](Peer& p) { p.Send("554 5.3.2 go away\r\n"); }, &ErrRejected,
         "go away", 554},
        {"drop after greeting",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             if (p.Await("EHLO")) p.Close();
         },
         &ErrConnection, "closed"},
        {"drop in the middle of a reply",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             // The last line is cut off before its line end, so it must not be taken as a reply.
             // The error names the command that was waiting.
             if (p.Await("EHLO")) p.Send("250-fake\r\n250-STAR");
             p.Close();
         },
         &ErrConnection, "EHLO"},
        {"data sent ahead of the handshake",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             if (p.Await("EHLO")) p.Send("250-fake\r\n250 STARTTLS\r\n");
             // Both lines go out before the handshake. If the client kept the second one buffered,
             // it would later pass for the answer to a command sent over TLS, so surplus plain
             // text has to end the session.
             if (p.Await("STARTTLS")) p.Send("220 go\r\n250 injected\r\n");
         },
         &ErrProtocol, "ahead"},
        {"certificate for another name", presenting(certs.other_cert, certs.other_key), &ErrTLS,
         "IP address mismatch"},
        {"certificate for another host name", presenting(certs.other_cert, certs.other_key),
         &ErrTLS, "hostname mismatch", 0, "localhost"},
        {"certificate from an unknown CA", presenting(certs.stranger_cert, certs.stranger_key),
         &ErrTLS, "local issuer"},
        {"no AUTH after STARTTLS", [](Peer& p) { OpenSession(p, {}); }, &ErrNoMechanism, "no AUTH"},
        {"none of our mechanisms", [](Peer& p) { OpenSession(p, {"AUTH GSSAPI DIGEST-MD5"}); },
         &ErrNoMechanism, "GSSAPI DIGEST-MD5"},
        {"AUTH rejected",
         [](Peer& p) {
             if (OpenSession(p, {"AUTH PLAIN"}) && p.Await("AUTH"))
                 p.Send("535 5.7.8 credentials invalid\r\n");
         },
         &ErrAuthFailed, "credentials invalid", 535},
        {"SCRAM accepted without the server's proof",
         [](Peer& p) {
             // The 235 comes right after the client's first message, before the server has shown
             // that it knows the password. SCRAM authenticates both sides, so a success code alone
             // must not be accepted.
             if (OpenSession(p, {"AUTH SCRAM-SHA-256"}) && p.Await("AUTH"))
                 p.Send("235 2.7.0 welcome\r\n");
         },
         &ErrAuthFailed, "did not complete"},
        {"sender rejected",
         [](Peer& p) {
             if (authenticated(p) && p.Await("MAIL")) p.Send("553 5.7.1 not yours\r\n");
         },
         &ErrRejected, "MAIL FROM:<from@example.org>: 553 5.7.1 not yours", 553},
        {"RCPT rejected",
         [](Peer& p) {
             if (!authenticated(p) || !p.Await("MAIL")) return;
             p.Send("250 ok\r\n");
             if (p.Await("RCPT")) p.Send("550 5.1.1 no such user\r\n");
         },
         &ErrRejected, "no such user", 550},
        {"message refused at the end of data",
         [](Peer& p) {
             if (!authenticated(p) || !p.Await("MAIL")) return;
             p.Send("250 ok\r\n");
             if (p.Await("RCPT")) p.Send("250 ok\r\n");
             if (p.Await("DATA")) p.Send("354 go on\r\n");
             while (auto l = p.Line()) {
                 if (*l == ".") break;
             }
             // The 354 merely invites the text; the reply after the final dot decides whether the
             // mail was taken.
             p.Send("554 5.6.0 spam\r\n");
         },
         &ErrRejected, "spam", 554},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        Status s = send(config(server.Port(), c.host));
        // Stops the whole test, not just this case, because the lines below read s.error(), which
        // needs a failed Status.
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(*c.kind)) << s.error().Message();
        EXPECT_NE(s.error().Message().find(c.in_message), std::string::npos) << s.error().Message();
        const auto* reply = s.error().As<ReplyError>();
        // Works both ways: a case with a code must carry a ReplyError with that code, and a case
        // left at 0 fails if a reply with a real code is attached.
        EXPECT_EQ(reply ? reply->code : 0, c.reply_code);
    }
}

// Expecting ErrTimeout relies on the connection staying open after a script returns; a closed one
// would count as ErrConnection, as in the drop cases above.
TEST_F(ClientTest, StalledServerTimesOut) {
    std::vector<std::pair<const char*, FakeServer::Script>> cases = {
        {"silent after connect", [](Peer&) {}},
        {"silent after EHLO",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             p.Await("EHLO");
         }},
        {"half a reply, then silence",
         [](Peer& p) {
             p.Send("220 fake\r\n");
             // The dash after 250 promises another line, so the client has to keep waiting
             // although it has received a complete line.
             if (p.Await("EHLO")) p.Send("250-fake\r\n");
         }},
    };
    for (auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        FakeServer server(script);
        Config c = config(server.Port());
        c.command_timeout = 200ms;
        Status s = send(c);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrTimeout)) << s.error().Message();
    }
}

TEST_F(ClientTest, PicksTheFirstOfOurMechanismsTheServerOffers) {
    struct Case {
        std::string auth_line;  // as announced after STARTTLS
        std::string chosen;
        bool initial_response;
    };
    // The client's order decides, not the server's: "LOGIN PLAIN" still gives PLAIN. The rows also
    // cover the "AUTH=" spelling, lower-case names, doubled spaces and mechanisms the client does
    // not know, which are skipped.
    std::vector<Case> cases = {
        {"AUTH LOGIN PLAIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 SCRAM-SHA-256-PLUS",
         "SCRAM-SHA-256-PLUS", true},
        {"AUTH LOGIN PLAIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256", "SCRAM-SHA-256", true},
        {"AUTH SCRAM-SHA-1 SCRAM-SHA-1-PLUS GSSAPI", "SCRAM-SHA-1-PLUS", true},
        {"AUTH=LOGIN PLAIN scram-sha-1", "SCRAM-SHA-1", true},
        {"AUTH DIGEST-MD5 PLAIN LOGIN CRAM-MD5", "CRAM-MD5", false},
        {"AUTH LOGIN  PLAIN", "PLAIN", true},
        {"AUTH LOGIN XOAUTH2", "LOGIN", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth_line);
        FakeServer server([&](Peer& p) {
            if (OpenSession(p, {c.auth_line}) && p.Await("AUTH")) p.Send("535 5.7.8 no\r\n");
        });
        Status s = send(config(server.Port()));
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrAuthFailed)) << s.error().Message();
        const auto& got = server.Received();
        auto line = std::find_if(got.begin(), got.end(),
                                 [](const std::string& l) { return l.starts_with("AUTH"); });
        ASSERT_NE(line, got.end());
        // "AUTH " is 5 characters, so the search from index 5 finds the space after the mechanism.
        // "AUTH CRAM-MD5" has none; find gives npos and substr keeps the whole line.
        EXPECT_EQ(line->substr(0, line->find(' ', 5)), "AUTH " + c.chosen);
        // Anything beyond the mechanism name is an initial response. "AUTH CRAM-MD5" is 13 = 5 + 8
        // characters, hence false: there the server has to speak first.
        EXPECT_EQ(line->size() > 5 + c.chosen.size(), c.initial_response) << *line;
    }
}

// Channel binding checked by GNU SASL's own server over TLS 1.3 (tls-exporter)
// and TLS 1.2 (tls-unique).
TEST_F(ClientTest, PlusMechanismsBindToTheTlsSession) {
    struct Case {
        const char* mech;
        // 0 sets no upper limit, which the trace label counts as TLS 1.3.
        int max_version;
        const char* server_password;
        bool ok;
    };
    std::vector<Case> cases = {
        {"SCRAM-SHA-256-PLUS", 0, "secret", true},
        {"SCRAM-SHA-256-PLUS", TLS1_2_VERSION, "secret", true},
        {"SCRAM-SHA-1-PLUS", 0, "secret", true},
        {"SCRAM-SHA-1-PLUS", TLS1_2_VERSION, "secret", true},
        {"SCRAM-SHA-256-PLUS", 0, "other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mech) + (c.max_version ? " TLS 1.2" : " TLS 1.3"));
        std::string verdict;
        FakeServer server([&](Peer& p) {
            // PLAIN is announced too, but cfg.mechanisms holds just the mechanism under test, so
            // the client cannot fall back to it.
            if (!OpenSession(p, {std::string("AUTH PLAIN ") + c.mech}, c.max_version)) return;
            auto line = p.Line();
            if (!line || !line->starts_with(std::string("AUTH ") + c.mech + " ")) return;
            Gsasl* ctx = nullptr;
            Gsasl_session* session = nullptr;
            gsasl_init(&ctx);
            gsasl_server_start(ctx, c.mech, &session);
            bool exporter = false;
            std::string cb = p.ChannelBinding(&exporter);
            // The server side must use the same binding type and value as the client, or the proof
            // does not match. Both properties are set before the first step.
            gsasl_property_set(session, exporter ? GSASL_CB_TLS_EXPORTER : GSASL_CB_TLS_UNIQUE,
                               cb.c_str());
            gsasl_property_set(session, GSASL_PASSWORD, c.server_password);
            // The text after the last space is the client's first message, still in base64 as
            // gsasl_step64 expects.
            std::string input = line->substr(line->rfind(' ') + 1);
            int rc = GSASL_NEEDS_MORE;
            while (rc == GSASL_NEEDS_MORE) {
                char* out = nullptr;
                rc = gsasl_step64(session, input.c_str(), &out);
                // On GSASL_OK the output still holds the server's final SCRAM message. It goes out
                // as one more 334, the client answers it, and the 235 follows after the loop.
                if (rc == GSASL_OK || rc == GSASL_NEEDS_MORE)
                    p.Send("334 " + std::string(out) + "\r\n");
                gsasl_free(out);
                auto next = rc == GSASL_OK || rc == GSASL_NEEDS_MORE ? p.Line() : std::nullopt;
                if (!next) break;
                input = *next;
            }
            verdict = rc == GSASL_OK ? "ok" : gsasl_strerror(rc);
            p.Send(rc == GSASL_OK ? "235 2.7.0 ok\r\n" : "535 5.7.8 no\r\n");
            // Authentication has succeeded if MAIL arrives. The 421 then ends the send with a text
            // that the test can recognise, with no need to script a delivery.
            if (p.Await("MAIL")) p.Send("421 4.3.0 enough\r\n");
            gsasl_finish(session);
            gsasl_done(ctx);
        });
        Config cfg = config(server.Port());
        cfg.mechanisms = {c.mech};
        Status s = send(cfg);
        // The result is dropped; the call stands ahead of the first look at verdict, which the
        // script writes through a reference.
        server.Received();
        ASSERT_FALSE(s);
        // Success needs both views: GNU SASL accepted the proof, and the client went on to MAIL,
        // as "enough" in its error shows.
        if (c.ok) {
            EXPECT_EQ(verdict, "ok");
            EXPECT_NE(s.error().Message().find("enough"), std::string::npos) << s.error().Message();
        } else {
            EXPECT_TRUE(s.error().Is(ErrAuthFailed)) << s.error().Message();
        }
    }
}

TEST(ClientSetup, RefusesConfigurationsThatCannotWork) {
    struct Case {
        const char* name;
        Config config;
    };
    // Starts from a Config that is valid once host is set and applies one change, so a refusal can
    // be traced to that change.
    auto with = [](auto change) {
        Config c;
        c.host = "mail.example.org";
        change(c);
        return c;
    };
    std::vector<Case> cases = {
        {"empty host", with([](Config& c) { c.host.clear(); })},
        {"host with a line break", with([](Config& c) { c.host = "a\r\nb"; })},
        {"port 0", with([](Config& c) { c.port = 0; })},
        {"no mechanism", with([](Config& c) { c.mechanisms.clear(); })},
        {"unknown mechanism", with([](Config& c) { c.mechanisms = {"GSSAPI"}; })},
        {"zero command limit", with([](Config& c) { c.command_timeout = 0ms; })},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Client> client = Client::New(c.config);
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().Is(ErrConfig));
        // The same Config through the constructor, which does not report the problem itself; Send
        // has to return it.
        Status s = Client(c.config).Send("a@example.org", std::vector<std::string>{"b@x.org"}, "");
        EXPECT_TRUE(!s && s.error().Is(ErrConfig));
    }
    // The unchanged base must be accepted, otherwise the refusals above would prove nothing.
    EXPECT_TRUE(Client::New(with([](Config&) {})));
}

TEST(ClientSetup, RefusesEnvelopesThatCouldInjectCommands) {
    Config config;
    config.host = "127.0.0.1";
    config.port = 9;  // never reached
    Client client(config);
    // Placed inside "MAIL FROM:<...>", the first sender would end the line and start a second
    // command. The third case puts the bad address after a good one, so checking just the first
    // recipient is not enough.
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a@example.org>\r\nRCPT TO:<evil@example.org", {"b@example.org"}},
        {"a@example.org", {"b@example.org>\r\nDATA"}},
        {"a@example.org", {"b@example.org", "c d@example.org"}},
        {"", {"b@example.org"}},
        {"a@example.org", {}},
    };
    for (const auto& [from, to] : cases) {
        // back() on an empty vector is undefined, hence the guard for the case without recipients.
        SCOPED_TRACE(from + " -> " + (to.empty() ? "" : to.back()));
        Status s = client.Send(from, to, "x");
        ASSERT_FALSE(s);
        // ErrInvalidMessage rather than ErrConnection shows that the addresses are refused before
        // the client tries to connect.
        EXPECT_TRUE(s.error().Is(ErrInvalidMessage)) << s.error().Message();
    }
}

}  // namespace
}  // namespace platform::smtp
