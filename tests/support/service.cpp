/*
 * Finds test services through environment variables and records a missing one in a flag for the
 * program's exit status.
 */
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace testsupport {
namespace {

std::atomic<bool> missing{false};  // NOLINT: one flag per test program

// FAIL and GTEST_SKIP return from the enclosing function, so they need this void helper;
// RequireService itself carries on.
void report(const char* variable) {
    missing = true;
    if (Env("MOLVAN_TEST_REQUIRE_SERVICES") == "1") {
        FAIL() << variable << " is not set: the service this test needs was not started";
    }
    GTEST_SKIP() << variable << " is not set (scripts/test starts the service)";
}

}  // namespace

std::string Env(const char* variable) {
    const char* v = std::getenv(variable);
    return v == nullptr ? "" : v;
}

std::string RequireService(const char* variable) {
    std::string value = Env(variable);
    if (value.empty()) report(variable);
    return value;
}

bool ServiceMissing() { return missing; }

std::string DsnValue(const std::string& dsn, const std::string& key) {
    std::string value;
    for (size_t at = dsn.find(key + "="); at != std::string::npos;
         at = dsn.find(key + "=", at + 1)) {
        // Skips a match inside a longer key: for name, dbname=x does not count.
        if (at > 0 && dsn[at - 1] != ' ') continue;
        const size_t start = at + key.size() + 1;
        // Without a following space, find gives npos and substr takes the rest.
        value = dsn.substr(start, dsn.find(' ', start) - start);
    }
    return value;
}

}  // namespace testsupport
