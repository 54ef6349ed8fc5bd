#pragma once
// Tests that need an outside service (PostgreSQL, the SMTP test server, the
// Parliament stand-in, a browser) learn its address from an environment
// variable that the test command sets. Without it such a test must not pass:
// in a plain `ctest` run it is skipped (the program exits 77, which CTest
// shows as "Skipped"); under `make test` (MOLVAN_TEST_REQUIRE_SERVICES=1) it
// fails.
#include <string>

namespace testsupport {

// The variable's value, or "" after skipping or failing the current test (or,
// from a global environment's SetUp, every test of the program). From SetUp
// that keeps the test body from running; in a test body use REQUIRE_SERVICE.
std::string RequireService(const char* variable);

// The variable's value, "" when unset.
std::string Env(const char* variable);

// The value of `key` in a key=value connection string ("" when absent; the
// last one wins, as in libpq).
std::string DsnValue(const std::string& dsn, const std::string& key);

// True once RequireService found a service missing in this program.
bool ServiceMissing();

}  // namespace testsupport

// Leaves the calling test (or void function) when the service is missing.
#define REQUIRE_SERVICE(variable) \
    if (::testsupport::RequireService(variable).empty()) return
