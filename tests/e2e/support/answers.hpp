#pragma once
// What tests read out of the server's answers and put into its requests: the
// API's error envelope, form values, addresses no other test binary uses.
#include <cstdint>
#include <string>

#include "tests/e2e/support/http_client.hpp"

namespace e2e {

// The error envelope's "code" (0 when there is none, or no envelope).
std::int64_t ErrorCode(const HttpResponse& r);
// Its "message"; "" without one.
std::string ErrorMessage(const HttpResponse& r);
// Its "details" as "key: text" lines, in the answer's order; "" without them.
std::string ErrorDetails(const HttpResponse& r);

// `s` percent-encoded for a form body or a query: all but the unreserved
// characters (letters, digits, "-._~").
std::string FormValue(const std::string& s);

// A member's registration for POST /v1/users with every field filled in;
// the username is the address unless given.
std::string RegistrationJSON(const std::string& email,
                             const std::string& password = "pa55word-long",
                             const std::string& username = "");

// An address unique to this process and call.
std::string UniqueEmail(const std::string& tag);

}  // namespace e2e
