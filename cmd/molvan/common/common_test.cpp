/*
 * Pins how two settings are handled as text: a list of origins is cut into entries, and a database
 * connection string has its password masked with the rest left as written.
 */
#include <gtest/gtest.h>

#include "cmd/molvan/common/config.hpp"

namespace common {
namespace {

TEST(Config, SplitOriginsAtRunsOfWhiteSpace) {
    EXPECT_EQ(SplitOrigins("https://a.test    https://b.test"),
              (std::vector<std::string>{"https://a.test", "https://b.test"}));
    // White space at either end, tabs and newlines included, adds no empty entry.
    EXPECT_EQ(SplitOrigins(" \t https://a.test \n"), (std::vector<std::string>{"https://a.test"}));
    EXPECT_TRUE(SplitOrigins("").empty());
    EXPECT_TRUE(SplitOrigins("   ").empty());
}

TEST(Config, MaskDSNHidesPasswords) {
    // The mask has a fixed width, so four-character "pa55" becomes five x's and its length stays
    // hidden. A quoted value is masked up to its closing quote, past the space and the escaped
    // quote inside.
    struct Case {
        const char* dsn;
        const char* masked;
    } cases[] = {
        {"postgres://molvan:pa55@db:5432/molvan?sslmode=disable",
         "postgres://molvan:xxxxx@db:5432/molvan?sslmode=disable"},
        {"postgresql://db/molvan?user=m&password=pa55&sslmode=disable",
         "postgresql://db/molvan?user=m&password=xxxxx&sslmode=disable"},
        {"postgres://molvan@db/molvan", "postgres://molvan@db/molvan"},
        {"host=db user=m password=pa55 dbname=molvan",
         "host=db user=m password=xxxxx dbname=molvan"},
        {"host=db password = 'p a\\'ss' dbname=x", "host=db password = xxxxx dbname=x"},
        {"host=db dbname=x", "host=db dbname=x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Names the failing input, since all cases share one expectation.
        SCOPED_TRACE(c.dsn);
        EXPECT_EQ(MaskDSN(c.dsn), c.masked);
    }
}

}  // namespace
}  // namespace common
