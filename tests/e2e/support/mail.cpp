/*
 * Points a server at the test SMTP server and reads back the mail that arrived there. A test
 * passes SmtpSettings and SmtpEnvironment to the server, triggers a mail, waits for it with
 * awaitMail, then takes its text with partText and the token with tokenIn.
 */
#include "tests/e2e/support/mail.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/maildir.hpp"

namespace e2e {

namespace json = boost::json;
using namespace std::chrono_literals;

std::vector<std::string> SmtpSettings(std::vector<std::string> first, const std::string& port) {
    const std::vector<std::string> smtp{
        "-smtp-host",     env("MOLVAN_TEST_SMTP_HOST"),
        "-smtp-port",     port.empty() ? env("MOLVAN_TEST_SMTP_PORT") : port,
        "-smtp-username", env("MOLVAN_TEST_SMTP_USERNAME"),
        "-smtp-password", env("MOLVAN_TEST_SMTP_PASSWORD")};
    first.insert(first.end(), smtp.begin(), smtp.end());
    return first;
}

std::vector<std::string> SmtpEnvironment() {
    return {"SSL_CERT_FILE=" + env("MOLVAN_TEST_SMTP_CA_FILE")};
}

std::vector<json::object> MailsTo(const std::string& to) {
    std::vector<json::object> out;
    // Wrapped as a JSON value so that std::find can compare it with the array's elements; the
    // match is exact, case included.
    const json::value want(to);
    for (json::object& mail : testsupport::StoredMails()) {
        const json::array& rcpts = mail.at("rcpt_tos").as_array();
        if (std::find(rcpts.begin(), rcpts.end(), want) != rcpts.end()) {
            out.push_back(std::move(mail));
        }
    }
    return out;
}

std::optional<json::object> awaitMail(const std::string& to, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Takes the first match, even one stored before the call, so a test should use an address
        // of its own. With a timeout of zero the loop never looks.
        if (auto mails = MailsTo(to); !mails.empty()) return std::move(mails.front());
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string tokenIn(const std::string& text) {
    auto base32 = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); };
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && base32(text[j])) ++j;
        // The whole run must be 26 long: a run of 30 is skipped, not cut. The search resumes after
        // text[j], which is known not to be base32.
        if (j - i == 26) return text.substr(i, 26);
        i = j + 1;
    }
    return "";
}

std::string partText(const json::object& mail, const std::string& type) {
    for (const auto& p : mail.at("parts").as_array()) {
        if (p.at("content_type").as_string() == type) return std::string(p.at("text").as_string());
    }
    return "";
}

}  // namespace e2e
