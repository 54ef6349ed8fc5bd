// JSON nested far deeper than any body, message or answer needs, at every
// place the running programs read JSON: each is refused like any malformed
// JSON, and the process goes on serving (the parser recurses per level on a
// request's small stack). The WebSocket's case is in ws_test.cpp; the api
// program reads bodies through the same common::ReadJSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/molvan/parliament/testing/standin.hpp"
#include "tests/e2e/support/http_client.hpp"
#include "tests/e2e/support/server.hpp"
#include "tests/support/service.hpp"

namespace e2e {
namespace {

const std::string kDeep = std::string(100'000, '[') + std::string(100'000, ']');

TEST(DeepJson, RefusedEverywhereAndTheServerServesOn) {
    ASSERT_FALSE(testsupport::RequireService("MOLVAN_TEST_PARLIAMENT_URL").empty());
    const std::string key = parliament::testing::FreshKey("deep-json");
    parliament::testing::SetAnswer(key, "filter-409", {.body = R"({"rows":)" + kDeep + "}"});
    ScratchDatabase db;
    Server server(db.Dsn(), {"-limiter-enabled=false", "-parlament-url",
                             parliament::testing::StandInURL() + "/k/" + key});
    struct Case {
        std::string method, path;
        int status;
    };
    const Case cases[] = {
        {"POST", "/v1/tokens/authentication", 400},
        {"POST", "/v1/users", 400},
        {"POST", "/v1/votes", 400},
        {"POST", "/votes", 400},  // the web's JSON
        {"GET", "/mps", 500},     // the service's answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = Fetch({.method = c.method,
                        .url = server.Url(c.path),
                        .headers = {"Content-Type: application/json"},
                        .body = c.method == "POST" ? kDeep : ""});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) EXPECT_NE(r.body.find("badly-formed JSON"), std::string::npos);
        EXPECT_EQ(Get(server.Url("/v1/healthcheck")).status, 200);
    }
}

}  // namespace
}  // namespace e2e
