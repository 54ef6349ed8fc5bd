#pragma once
// The mail that the test SMTP server stored (MOLVAN_TEST_SMTP_MAILDIR), as
// the JSON records it writes, and the environment that names the services.
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/service.hpp"

namespace e2e {

// The variable's value, empty when unset.
inline std::string env(const char* name) { return testsupport::Env(name); }

// `first`, then the settings that send a server's mail to the test SMTP
// server (through `port` instead of its own when given, e.g. a relay's).
std::vector<std::string> SmtpSettings(std::vector<std::string> first = {},
                                      const std::string& port = "");
// The environment in which the server trusts the test SMTP server's CA.
std::vector<std::string> SmtpEnvironment();

// Every mail stored so far with `to` among its recipients.
std::vector<boost::json::object> MailsTo(const std::string& to);

// Waits for a mail stored for `to`; nullopt on timeout.
std::optional<boost::json::object> awaitMail(const std::string& to, std::chrono::seconds timeout);

// The first run of exactly 26 base32 characters in `text` (a token), or "".
std::string tokenIn(const std::string& text);

// The text of the mail's part of that content type, or "".
std::string partText(const boost::json::object& mail, const std::string& type);

}  // namespace e2e
