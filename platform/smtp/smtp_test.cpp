// End to end against the real test SMTP server started by scripts/test
// (STARTTLS, AUTH, a maildir of what it received, read back by Python's
// email package into NAME.json beside each message).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/smtp/client.hpp"
#include "tests/support/maildir.hpp"
#include "tests/support/service.hpp"

namespace platform::smtp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

using testsupport::Env;

// A value that is not a string becomes "?", so the EXPECT_EQ around it fails with a readable text
// where as_string() would throw.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : "?"; }

// Each test gives its messages ids of their own and looks them up in the maildir by those ids
// afterwards, so mail left there by other tests is passed over.
class RealServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::RequireService("MOLVAN_TEST_SMTP_HOST").empty()) return;
        // Only this test trusts the test CA.
        setenv("SSL_CERT_FILE", Env("MOLVAN_TEST_SMTP_CA_FILE").c_str(), 1);
    }

    // Built anew on each call, so a test can change the password or the mechanisms without
    // touching another test. std::stoi throws when the port variable is empty or not a number.
    static Config config() {
        Config c;
        c.host = Env("MOLVAN_TEST_SMTP_HOST");
        c.port = static_cast<uint16_t>(std::stoi(Env("MOLVAN_TEST_SMTP_PORT")));
        c.username = Env("MOLVAN_TEST_SMTP_USERNAME");
        c.password = Env("MOLVAN_TEST_SMTP_PASSWORD");
        c.command_timeout = std::chrono::seconds(10);
        return c;
    }

    static std::string uniqueId() {
        static std::atomic<int> n{0};
        return "<t" + std::to_string(::getpid()) + "." + std::to_string(++n) + "@test.example>";
    }

    // The server's reading of the message with this Message-ID, or null.
    json::value received(const std::string& message_id) const {
        // Mail without a Message-ID gives a null pointer here and is skipped, while a record
        // without "headers" makes at() throw. The match is moved out, which ends the loop.
        for (json::object& mail : testsupport::StoredMails()) {
            const json::value* id = mail.at("headers").as_object().if_contains("Message-ID");
            if (id && id->as_string() == message_id) return std::move(mail);
        }
        // Null is an expected answer for the tests whose message must not arrive. There is no
        // retry here, so a delivered message has to be stored by the time Send returns.
        return nullptr;
    }

    static Message message(const std::string& id) {
        Message m;
        m.from = "Zelkora Team <noreply@zelkora.example>";
        m.to = {"Jürgen Müller <juergen@example.at>"};
        m.subject = "Test " + id;
        m.text_body = "Hello\n";
        m.message_id = id;
        return m;
    }
};

TEST_F(RealServerTest, DeliversOneMessageIntact) {
    Message m = message(uniqueId());
    // The comma inside the quotes belongs to the name; splitting the header at every comma would
    // make two recipients of this one.
    m.to.push_back("\"Doe, Jane\" <jane@example.org>");
    m.to.push_back("Maximilian Österreicher-Großglockner <maximilian.oesterreicher@example.org>");
    // Non-ASCII text needs encoded words in a header, and this subject is too long for one line,
    // so it has to be folded without cutting a multi-byte character such as the emoji apart.
    m.subject = "2 neue parlamentarische Abstimmungen – Übersicht für März 🎉 " + m.message_id;
    // Each line is one that transport can damage: a lone "." would end the SMTP data unless it is
    // doubled, ".hidden" could lose its dot, trailing blanks could be stripped, and "=" is the
    // escape character of quoted-printable. The 200 x's exceed that encoding's 76 characters a
    // line; at 75 plus a "=" for the soft break they take three lines, 75, 75 and 50. The last
    // line has no newline, and none may be added.
    m.text_body =
        "Hallo Anna & Ben,\n"
        "im Nationalrat fanden 2 neue Abstimmungen statt:\n"
        ".\n"
        ".hidden dot line\n"
        "trailing blanks   \n"
        "a=b, 100% sicher, tab\there\n" +
        std::string(200, 'x') + "\n" + "Grüße 🎉 " + std::string(90, 'y') + "\n\nDein Zelkora-Team";
    m.html_body = "<!DOCTYPE html>\n<html><body style=\"font-family: sans-serif\">\n<p>" +
                  std::string(120, 'z') + "</p><p>Grüße &amp; 🎉</p>\n</body></html>\n";
    Status s = Client(config()).Send(m);
    ASSERT_TRUE(s) << s.error().Message();

    json::value got = received(m.message_id);
    ASSERT_FALSE(got.is_null()) << "not in " << testsupport::MailDir();
    EXPECT_EQ(str(got.at("mail_from")), "noreply@zelkora.example");
    // The envelope carries bare addresses without names. Arrays compare in order, so the
    // recipients must also come in the order of m.to.
    EXPECT_EQ(got.at("rcpt_tos"), json::parse(R"(["juergen@example.at","jane@example.org",
                                                    "maximilian.oesterreicher@example.org"])"));
    EXPECT_EQ(got.at("defects"), json::array());
    // The bodies above are written with "\n" alone, so this holds only if the client sends every
    // line end as CRLF.
    EXPECT_EQ(got.at("bare_line_feeds"), 0);
    EXPECT_LE(got.at("max_line_length").as_int64(), 78);
    EXPECT_EQ(str(got.at("content_type")), "multipart/alternative");

    const auto& headers = got.at("headers");
    EXPECT_EQ(str(headers.at("Subject")), m.subject);
    EXPECT_EQ(str(headers.at("MIME-Version")), "1.0");
    EXPECT_FALSE(headers.at("Date").as_string().empty());
    // The server's parsed names and addresses are compared, not the raw header, so any valid way
    // of encoding and folding passes. The order of keys within an object does not matter, that of
    // the recipients does.
    EXPECT_EQ(got.at("addresses"),
              json::parse(R"({"From":[{"name":"Zelkora Team","address":"noreply@zelkora.example"}],
                  "To":[{"name":"Jürgen Müller","address":"juergen@example.at"},
                        {"name":"Doe, Jane","address":"jane@example.org"},
                        {"name":"Maximilian Österreicher-Großglockner",
                         "address":"maximilian.oesterreicher@example.org"}]})"));
    // A multiset keeps duplicates: a header written twice counts 2 and fails, which a plain set
    // would hide.
    std::multiset<std::string> names;
    for (const auto& n : got.at("header_names").as_array()) names.emplace(n.as_string());
    for (const char* h : {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version"}) {
        EXPECT_EQ(names.count(h), 1u) << h;
    }

    const auto& parts = got.at("parts").as_array();
    // Must stop the test on failure, since the loop below indexes both parts. Plain text comes
    // first because multipart/alternative runs from the simplest form to the preferred one.
    ASSERT_EQ(parts.size(), 2u);
    std::vector<std::pair<std::string, std::string>> want = {{"text/plain", m.text_body},
                                                             {"text/html", m.html_body}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(str(parts[i].at("content_type")), want[i].first);
        EXPECT_EQ(str(parts[i].at("charset")), "utf-8");
        EXPECT_EQ(str(parts[i].at("transfer_encoding")), "quoted-printable");
        std::string text(parts[i].at("text").as_string());
        EXPECT_EQ(text, want[i].second);
    }
}

TEST_F(RealServerTest, EachMechanismAuthenticates) {
    // The server offers all seven; the client is told to use one at a time.
    std::vector<std::string> mechanisms = kDefaultMechanisms;
    mechanisms.emplace_back("");  // the default list: the strongest wins
    for (const auto& mech : mechanisms) {
        SCOPED_TRACE(mech.empty() ? "default" : mech);
        Config c = config();
        // Without an override the Config keeps the list it was built with.
        if (!mech.empty()) c.mechanisms = {mech};
        Message m = message(uniqueId());
        Status s = Client(c).Send(m);
        ASSERT_TRUE(s) << s.error().Message();
        json::value got = received(m.message_id);
        ASSERT_FALSE(got.is_null());
        // In the default round the first entry of kDefaultMechanisms is expected, so the order of
        // that list matters to this test.
        EXPECT_EQ(str(got.at("auth").at("mechanism")), mech.empty() ? kDefaultMechanisms[0] : mech);
        EXPECT_EQ(str(got.at("auth").at("login")), c.username);
    }
}

TEST_F(RealServerTest, WrongPasswordIsRefusedAndNothingArrives) {
    for (const auto& mech : kDefaultMechanisms) {
        SCOPED_TRACE(mech);
        Config c = config();
        c.mechanisms = {mech};
        // A suffix makes the password wrong whatever the environment holds, while the username
        // stays valid.
        c.password += "-wrong";
        Message m = message(uniqueId());
        Status s = Client(c).Send(m);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrAuthFailed)) << s.error().Message();
        // The one error has to answer both questions: Is finds the general kind, As the server's
        // own reply. 535 is SMTP's code for rejected credentials, expected from every mechanism,
        // those with a challenge included.
        const auto* reply = s.error().As<ReplyError>();
        ASSERT_NE(reply, nullptr) << s.error().Message();
        EXPECT_EQ(reply->code, 535);
        EXPECT_TRUE(received(m.message_id).is_null());
    }
}

TEST_F(RealServerTest, RefusesAnInjectedHeaderWithoutSending) {
    Message m = message(uniqueId());
    // Sent as it stands, the CRLF would end the Subject line and turn the rest into a Bcc header
    // of its own. Send must refuse the message, not repair it.
    m.subject = "Hi\r\nBcc: victim@example.org";
    Status s = Client(config()).Send(m);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrInvalidMessage));
    EXPECT_TRUE(received(m.message_id).is_null());
}

TEST_F(RealServerTest, ManyThreadsShareOneClient) {
    const Client client(config());
    constexpr int kThreads = 8;
    constexpr int kEach = 2;
    std::vector<std::string> ids;
    // All ids exist before a thread starts, so the threads only read the vector. Thread t takes
    // the slots from t * kEach: t = 3, k = 1 uses ids[7] of the 16.
    for (int i = 0; i < kThreads * kEach; ++i) ids.push_back(uniqueId());
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                Status s = client.Send(message(ids[static_cast<size_t>(t * kEach + k)]));
                // Each thread writes only its own slot and the vector never grows, so no lock is
                // needed. The slots are checked after the joins.
                if (!s) failures[static_cast<size_t>(t)] += s.error().Message() + "; ";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    for (const auto& id : ids) EXPECT_FALSE(received(id).is_null()) << id;
}

}  // namespace
}  // namespace platform::smtp
