#pragma once
// The mail that the test SMTP server stored (MOLVAN_TEST_SMTP_MAILDIR), as
// the JSON records it writes, and the environment that names the services.
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tests/support/service.hpp"

namespace e2e {

// The variable's value, empty when unset.
inline std::string env(const char* name) { return testsupport::Env(name); }

// Waits for the mail stored for `to`; nullopt on timeout.
std::optional<boost::json::object> awaitMail(const std::string& to, std::chrono::seconds timeout);

// The first run of exactly 26 base32 characters in `text` (a token), or "".
std::string tokenIn(const std::string& text);

// The text of the mail's part of that content type, or "".
std::string partText(const boost::json::object& mail, const std::string& type);

}  // namespace e2e
