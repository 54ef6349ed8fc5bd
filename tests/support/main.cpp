// The main of every test program: GoogleTest's, plus exit status 77 ("skipped"
// to CTest) when nothing failed but a needed service was missing, so such a
// program never reports Passed.
#include <gtest/gtest.h>

#include "tests/support/service.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (rc == 0 && testsupport::ServiceMissing()) return 77;
    return rc;
}
