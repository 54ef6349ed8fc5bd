// The mailer against the real test SMTP server that scripts/test starts
// (STARTTLS, AUTH, a maildir of what it received with NAME.json holding
// the message as Python's email package reads it back).
#include "internal/mailer/mailer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/mailer/detail.hpp"
#include "platform/smtp/client.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/maildir.hpp"
#include "tests/support/service.hpp"

namespace mailer {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ht = platform::htmltemplate;

using testsupport::Env;

// A value that is not a string becomes "?", so a comparison fails with a readable difference where
// as_string would throw.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : "?"; }

// A listening loopback socket that never accepts: tells whether anyone
// connected, or (once closed) gives a port where nothing listens.
class Listener {
  public:
    // Non-blocking, so that Connected can ask for a waiting connection without hanging when there
    // is none.
    Listener() : fd_(testsupport::ListenLoopback(port_, 8)) { ::fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~Listener() { Close(); }
    // Resetting fd_ makes a second call harmless: the destructor runs Close again after a test has
    // called it, and the descriptor number may belong to something else by then.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int Port() const { return port_; }
    // The kernel completes a connection into the listen queue without any accept, so one made
    // earlier is still found here. Each call takes one connection off the queue; an empty queue
    // gives -1 and thus false.
    [[nodiscard]] bool Connected() const {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

  private:
    std::uint16_t port_ = 0;  // before fd_, which fills it
    int fd_ = -1;
};

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The tags counted below cannot overlap themselves.
size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

const std::string kSender = "Zelkora <no-reply@zelkora.example>";
const std::string kPublicURL = "https://members.zelkora.example/";  // the slash is dropped

// Takes the first `count` of two fixed documents, so `count` must not exceed 2. The second has an
// empty vote text, which lets a test with two documents cover the optional part of the template.
NewVotesData votes(std::string name, size_t count) {
    NewVotesData d{std::move(name), {}};
    const VoteDoc docs[] = {
        {"12.03.2025", "Änderung des Wahlgesetzes", "123/A", "Angenommen in dritter Lesung"},
        {"13.03.2025", "Budgetbegleitgesetz", "45/BNR", ""},
    };
    for (size_t i = 0; i < count; ++i) d.Docs.push_back(docs[i]);
    return d;
}

// Sends through a real server and compares what that server stored, so the checks cover MIME
// encoding and headers as well as rendering. Tests build a unique recipient, send to it and find
// their mail again by that address.
class RealServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a configured server mailer_ stays a default one, which refuses every send.
        if (testsupport::RequireService("MOLVAN_TEST_SMTP_HOST").empty()) return;
        // Set before New, so the test server's CA file is already named in the environment when
        // the TLS client is built.
        setenv("SSL_CERT_FILE", Env("MOLVAN_TEST_SMTP_CA_FILE").c_str(), 1);
        mailer_ = New(Env("MOLVAN_TEST_SMTP_HOST"), std::stoll(Env("MOLVAN_TEST_SMTP_PORT")),
                      Env("MOLVAN_TEST_SMTP_USERNAME"), Env("MOLVAN_TEST_SMTP_PASSWORD"), kSender,
                      kPublicURL);
    }

    // The process id keeps runs apart that share a maildir, and the atomic counter keeps calls
    // within one run apart. In process 4242 the first call for "parallel" gives parallel.4242.1 as
    // the local part.
    static std::string recipient(std::string_view what) {
        static std::atomic<int> n{0};
        return std::string(what) + "." + std::to_string(::getpid()) + "." + std::to_string(++n) +
               "@example.org";
    }

    // The server's reading of the one mail to `to`, or null.
    json::value received(const std::string& to) const {
        // The whole recipient list has to equal this one address, so a mail that also went to
        // someone else is not taken for it.
        for (json::object& mail : testsupport::StoredMails()) {
            if (mail.at("rcpt_tos") == json::array{json::string(to)}) return std::move(mail);
        }
        return nullptr;
    }

    // Sends and reads the arrived mail back: subject, plain and HTML text.
    detail::Rendered sendAndRead(std::string_view file, const ht::Value& data) {
        // The template's name up to its first dot goes into the address, so "user_welcome.tmpl"
        // gives a recipient starting with "user_welcome" and a stored mail can be traced to its
        // template.
        std::string to = recipient(file.substr(0, file.find('.')));
        platform::Status s = mailer_.Send(to, file, data);
        EXPECT_TRUE(s) << s.error().Message();
        // Looked up even after a failed send, since EXPECT_TRUE does not stop the function; the
        // null check below then ends it with empty strings.
        json::value got = received(to);
        if (got.is_null()) {
            ADD_FAILURE() << "no mail to " << to << " in " << testsupport::MailDir();
            return {};
        }
        // An empty list means that Python's parser found nothing malformed in the message.
        EXPECT_EQ(got.at("defects"), json::array());
        EXPECT_EQ(got.at("addresses").at("From"),
                  json::parse(R"([{"name":"Zelkora","address":"no-reply@zelkora.example"}])"));
        EXPECT_EQ(str(got.at("headers").at("To")), to);
        const auto& parts = got.at("parts").as_array();
        // Guards the fixed indexes below. The plain text comes first and the HTML second, the
        // order in which multipart/alternative puts the preferred form last.
        if (parts.size() != 2) {
            ADD_FAILURE() << "parts: " << json::serialize(parts);
            return {};
        }
        EXPECT_EQ(str(parts[0].at("content_type")), "text/plain");
        EXPECT_EQ(str(parts[1].at("content_type")), "text/html");
        for (const auto& p : parts) EXPECT_EQ(str(p.at("charset")), "utf-8");
        return {str(got.at("headers").at("Subject")), str(parts[0].at("text")),
                str(parts[1].at("text"))};
    }

    Mailer mailer_;
};

TEST_F(RealServerTest, WelcomeMailCarriesIdAndToken) {
    const std::string token = "Q3ZJ7TXWKL5MBE2RYOAGPUNDHC";
    WelcomeData typed{.UserID = 4711, .Name = "Anna", .Email = "anna@example.org", .Token = token};
    // The map holds only the two values that this mail shows, under the same names that
    // TemplateRecord gives the typed fields. Both forms must therefore produce the same mail.
    ht::Map map{{"userID", 4711}, {"token", token}};
    for (const ht::Value& data : {ht::ToValue(typed), ht::Value(map)}) {
        SCOPED_TRACE(data.KindName());
        detail::Rendered got = sendAndRead("user_welcome.tmpl", data);
        EXPECT_EQ(got.subject, "Welcome to Zelkora!");
        EXPECT_EQ(got.plain,
                  "Hi,\n\n"
                  "thank you for signing up for a Zelkora account. We are glad to have you on "
                  "board!\n\n"
                  "For future reference, your user ID number is 4711.\n\n"
                  "Your activation token is:\n\n" +
                      token +
                      "\n\n"
                      "To activate in your browser, open:\n"
                      "https://members.zelkora.example/users/activated?token=" +
                      token +
                      "\n\n"
                      "Thanks,\n\n"
                      "The Zelkora Team\n");
        // The HTML body has two links with the token: one with the app's own scheme, which has to
        // survive the escaping of URLs, and one built from publicURL.
        EXPECT_NE(got.html.find("<a href=\"zelkapp://activate?token=" + token +
                                "\">Click here to activate!</a>"),
                  std::string::npos)
            << got.html;
        EXPECT_NE(got.html.find("<a href=\"https://members.zelkora.example/users/activated?token=" +
                                token + "\">"),
                  std::string::npos)
            << got.html;
        EXPECT_NE(got.html.find("user ID number is 4711."), std::string::npos);
        EXPECT_NE(got.html.find("charset=UTF-8"), std::string::npos);
        EXPECT_EQ(got.html.find("<style"), std::string::npos);
        // A token directly after a tag's closing bracket would be visible text; it may appear only
        // inside link targets.
        EXPECT_EQ(got.html.find(">" + token), std::string::npos) << "token printed, not linked";
    }
}

// The welcome mail under -mail-language de, and the account mails: German,
// with the web link that carries the token.
TEST_F(RealServerTest, GermanAccountMailsLinkToTheirPages) {
    const std::string token = "Q3ZJ7TXWKL5MBE2RYOAGPUNDHC";
    // The ampersand in the name tells the two escaping modes apart: the plain body must keep "A &
    // B", while the HTML body must have "A &amp; B".
    const WelcomeData data{
        .UserID = 4711, .Name = "A & B", .Email = "neu@example.org", .Token = token};
    const std::string base = "https://members.zelkora.example";
    struct Case {
        std::string file, subject, link;
    };
    // The notice about a requested address change is the one case whose link has no token; it
    // leads to the page for a forgotten password.
    const Case cases[] = {
        {"user_welcome_de.tmpl", "Willkommen bei der Zelkora!", "/users/activated?token=" + token},
        {"account_activation.tmpl", "Ihr neuer Aktivierungscode",
         "/users/activated?token=" + token},
        {"password_reset.tmpl", "Passwort zurücksetzen", "/password/reset?token=" + token},
        {"email_change.tmpl", "Neue E-Mail-Adresse bestätigen", "/users/email?token=" + token},
        {"email_change_notice.tmpl", "Änderung Ihrer E-Mail-Adresse angefordert",
         "/password/forgot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        detail::Rendered got = sendAndRead(c.file, ht::ToValue(data));
        EXPECT_EQ(got.subject, c.subject);
        EXPECT_TRUE(got.plain.starts_with("Hallo A & B,\n")) << got.plain;
        // The newline after the link, like the closing quote in the HTML check below, proves that
        // nothing follows the token.
        EXPECT_NE(got.plain.find(base + c.link + "\n"), std::string::npos) << got.plain;
        EXPECT_NE(got.html.find("href=\"" + base + c.link + "\""), std::string::npos) << got.html;
        EXPECT_NE(got.html.find("<html lang=\"de\">"), std::string::npos);
        EXPECT_NE(got.html.find("Hallo A &amp; B,"), std::string::npos);
    }
}

TEST_F(RealServerTest, NewVotesSingularPluralAndEscaping) {
    // One case per grammatical number: a single document needs "wurde 1 neue Abstimmung", two need
    // "wurden 2 neue Abstimmungen". The second name also has characters that HTML must escape and
    // plain text must not.
    struct Case {
        std::string name;
        size_t docs;
        std::string subject;
        std::string plain;
        std::string html_name;  // the name as it stands in the HTML source
        std::string intro;      // shared by both bodies
    };
    const std::string plain_tail =
        "\nAlle Details finden Sie auf unserer Parlamentsseite:\n"
        "https://members.zelkora.example/parlament\n\n"
        "Ihre Zelkora\n";
    const std::string doc1 =
        "\n• 12.03.2025 – Änderung des Wahlgesetzes (123/A)\n"
        "  Angenommen in dritter Lesung\n";
    // With no vote text the entry ends after its heading line, without an empty indented line.
    const std::string doc2 = "\n• 13.03.2025 – Budgetbegleitgesetz (45/BNR)\n";
    const Case cases[] = {
        {"Eva Berger", 1, "1 neue parlamentarische Abstimmung",
         "Hallo Eva Berger,\n\nim Nationalrat wurde 1 neue Abstimmung abgehalten:\n" + doc1 +
             plain_tail,
         "Eva Berger", "im Nationalrat wurde 1 neue Abstimmung abgehalten:"},
        {"A & B <Team>", 2, "2 neue parlamentarische Abstimmungen",
         "Hallo A & B <Team>,\n\nim Nationalrat wurden 2 neue Abstimmungen abgehalten:\n" + doc1 +
             doc2 + plain_tail,
         "A &amp; B &lt;Team&gt;", "im Nationalrat wurden 2 neue Abstimmungen abgehalten:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a variable because ToValue reads the record in place, so it has to live until
        // the mail has been sent.
        NewVotesData data = votes(c.name, c.docs);
        detail::Rendered got = sendAndRead("parl_new_votes.tmpl", ht::ToValue(data));
        EXPECT_EQ(got.subject, c.subject);
        EXPECT_EQ(got.plain, c.plain);

        const std::string& h = got.html;
        EXPECT_NE(h.find("<h1>" + c.subject + "</h1>"), std::string::npos) << h;
        EXPECT_NE(h.find("<p>Hallo " + c.html_name + ",</p>"), std::string::npos) << h;
        EXPECT_NE(h.find("<p>" + c.intro + "</p>"), std::string::npos);
        EXPECT_NE(h.find("max-width: 560px"), std::string::npos);
        EXPECT_NE(h.find("<div class=\"vote-title\">Änderung des Wahlgesetzes</div>\n"
                         "<div class=\"vote-meta\">12.03.2025 · 123/A</div>\n"
                         "<div class=\"vote-text\">Angenommen in dritter Lesung</div>\n"),
                  std::string::npos);
        // the second document has no vote text: no box for it
        size_t second = h.find("<div class=\"vote-meta\">13.03.2025 · 45/BNR</div>\n</div>");
        // Tests both directions: with two documents the second entry must close right after its
        // meta line, and with one document it must not appear at all.
        EXPECT_EQ(second != std::string::npos, c.docs == 2);
        EXPECT_EQ(count(h, "<div class=\"vote\">"), c.docs);
        // One in both cases, since only the first document has a vote text.
        EXPECT_EQ(count(h, "<div class=\"vote-text\">"), 1u);
        EXPECT_EQ(count(c.plain, "  Angenommen"), 1u);
        EXPECT_NE(h.find("<a class=\"link\" href=\"https://members.zelkora.example/parlament\">"
                         "Alle parlamentarischen Abstimmungen ansehen →</a>"),
                  std::string::npos);
    }
}

TEST_F(RealServerTest, ConcurrentSendsAllArrive) {
    std::vector<std::string> to;
    // All addresses exist before the first thread starts, so the vector does not grow while the
    // threads read it.
    for (int i = 0; i < 6; ++i) to.push_back(recipient("parallel"));
    NewVotesData data = votes("Parallel", 2);
    // Sized in advance so that each thread writes only its own element and no lock is needed. The
    // index is captured by value, because the loop goes on changing its variable while the threads
    // run.
    std::vector<platform::Status> results(to.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < to.size(); ++i) {
        threads.emplace_back(
            [&, i] { results[i] = mailer_.Send(to[i], "parl_new_votes.tmpl", data); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < to.size(); ++i) {
        SCOPED_TRACE(to[i]);
        EXPECT_TRUE(results[i]) << results[i].error().Message();
        // A successful status alone does not show that the mails were kept apart; each recipient
        // must also find its own.
        EXPECT_FALSE(received(to[i]).is_null());
    }
}

// Template faults are found before any connection: the listener never sees one.
TEST(MailerTest, TemplateFaultsFailBeforeConnecting) {
    Listener listener;
    Mailer m = New("127.0.0.1", listener.Port(), "u", "p", kSender, kPublicURL);
    // None of these names an entry: one is unknown, one tries to climb out of the directory, one
    // lacks the extension, and the empty one leaves just "templates/".
    const std::string file_cases[] = {"missing.tmpl", "../mailer.cpp", "user_welcome", ""};
    for (const std::string& file : file_cases) {
        SCOPED_TRACE(file);
        platform::Status s = m.Send("a@example.org", file, WelcomeData{});
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrTemplate)) << s.error().Message();
    }
    // execution errors too: the notice compares .Count, which a welcome record lacks
    platform::Status s = m.Send("a@example.org", "parl_new_votes.tmpl", WelcomeData{});
    EXPECT_FALSE(s);
    // Asked once after all the sends, so a single connection from any of them, or from New, would
    // show.
    EXPECT_FALSE(listener.Connected());
}

TEST(MailerTest, ServerDownIsAnError) {
    Listener gone;
    int port = gone.Port();
    // Closing the listener leaves a port that was just valid but has nothing listening, so the
    // connection is refused.
    gone.Close();
    Mailer m = New("127.0.0.1", port, "u", "p", kSender, kPublicURL);
    platform::Status s = m.Send("a@example.org", "user_welcome.tmpl", WelcomeData{.Token = "T"});
    ASSERT_FALSE(s);
    // ErrConnection shows that the template was found and rendered and that the failure came from
    // the client.
    EXPECT_TRUE(s.error().Is(platform::smtp::ErrConnection)) << s.error().Message();
}

TEST(MailerTest, DefaultMailerRefusesToSend) {
    platform::Status s = Mailer().Send("a@example.org", "user_welcome.tmpl", WelcomeData{});
    ASSERT_FALSE(s);
    // Send checks for a client before it looks up the template, so even an existing template name
    // gives the set-up error and not ErrTemplate.
    EXPECT_FALSE(s.error().Is(ErrTemplate));
}

// Calls Render directly with small templates, so blocks, escaping and errors are tested with
// neither a server nor the compiled-in set.
TEST(MailerTest, RenderBlocksAndModes) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;  // "subject|plain|html", or the start of the error
    };
    // Leaves out "subject" on purpose: cases that need it put their own in front, and the case for
    // a missing subject uses this text alone.
    const std::string blocks = R"({{define "plainBody"}}P {{.}}{{end}})"
                               R"({{define "htmlBody"}}<b title="{{.}}">{{.}}</b>{{end}})";
    const Case cases[] = {
        {"text semantics in subject and plain body, HTML escaping in the HTML body",
         R"({{define "subject"}}S {{.}} {{publicURL}}{{end}})" + blocks,
         "S A & B <x> https://members.zelkora.example|P A & B <x>|"
         "<b title=\"A &amp; B &lt;x&gt;\">A &amp; B &lt;x&gt;</b>"},
        {"missing subject", blocks, "template: no template \"subject\""},
        {"missing html body", R"({{define "subject"}}S{{end}}{{define "plainBody"}}P{{end}})",
         "template: no template \"htmlBody\""},
        {"parse error", R"({{define "subject"}}{{if}}{{end}})" + blocks, "template: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The address is passed without a trailing slash because Render inserts it as given; the
        // trimming happens in New.
        auto r = detail::Render("t.tmpl", c.text, ht::Value("A & B <x>"),
                                "https://members.zelkora.example");
        // No case says whether it should succeed. An unexpected success yields a text with bars
        // that differs from the wanted error, and an unexpected error differs from the wanted
        // text.
        if (r) {
            EXPECT_EQ(r->subject + "|" + r->plain + "|" + r->html, c.want);
        } else {
            // Only the start is compared, since the message goes on with details such as the file
            // name.
            EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << r.error().Message();
        }
    }
}

// Start-up cannot go on with a mailer that can never send.
TEST(MailerDeathTest, NewExitsWhenTheClientCannotBeSetUp) {
    struct Case {
        std::string host;
        int64_t port;
        std::string sender;
    };
    // Each case breaks one thing and keeps the rest valid: the host, the port just below and just
    // above 1 to 65535, and the sender.
    const Case cases[] = {
        {"", 587, kSender},
        {"localhost", 0, kSender},
        {"localhost", 65536, kSender},
        {"localhost", 587, "no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port) + " " + c.sender);
        // New runs in a child process, so its exit does not end the test run. The pattern allows
        // exactly one line: the time stamp, the fixed words and a reason that is not empty.
        EXPECT_EXIT((void)New(c.host, c.port, "u", "p", c.sender, kPublicURL),
                    ::testing::ExitedWithCode(1),
                    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                    "failed to deliver mail: [^\n]+\n$");
    }
}

}  // namespace
}  // namespace mailer
