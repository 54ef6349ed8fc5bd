// The zero time ("no time given") is 0001-01-01T00:00:00Z where it is
// written and where it is stored, never 1970: a member registered without a
// date of birth was not born at the epoch.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"

namespace e2e {
namespace {

namespace json = boost::json;

TEST(ZeroTime, AMemberWithoutADateOfBirth) {
    ScratchDatabase db;
    Server server(db.Dsn(), {"-limiter-enabled=false"});
    struct Case {
        std::string email, date_of_birth;  // "" leaves the key out
        std::string want;
    };
    const Case cases[] = {
        {"none@example.org", "", "0001-01-01T00:00:00Z"},
        {"epoch@example.org", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        json::object body{{"provider_id", 1},        {"username", c.email},
                          {"phone_number", "+43 1"}, {"country", "AT"},
                          {"email", c.email},        {"password", "pa55word-long"},
                          {"name", "Erika Muster"},  {"address", "Ring 1, Wien"}};
        if (!c.date_of_birth.empty()) body["date_of_birth"] = c.date_of_birth;
        auto reg = Fetch({.method = "POST",
                          .url = server.Url("/v1/users"),
                          .headers = {"Content-Type: application/json"},
                          .body = json::serialize(body)});
        ASSERT_EQ(reg.status, 201) << reg.body;
        auto answer = json::parse(reg.body);
        EXPECT_EQ(answer.at_pointer("/user/date_of_birth").as_string(), c.want);
        EXPECT_EQ(db.Query("SELECT date_of_birth = '" + c.want + "' FROM users WHERE email = '" +
                           c.email + "'"),
                  "t");
    }
}

}  // namespace
}  // namespace e2e
