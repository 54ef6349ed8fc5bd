#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace testsupport {
namespace {

std::atomic<bool> missing{false};  // NOLINT: one flag per test program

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

}  // namespace testsupport
