/*
 * Feeds literal byte strings to ParseRequest and checks what comes back. A table covers the
 * framing rules, with the expected refusal for each message: 0, a status, or -1 when the bytes run
 * out. A second test parses the first of two back-to-back requests and checks where it ended and
 * how its target was split. Nothing is shared between the tests or the rows.
 */
#include "platform/http/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// Where one request ends decides what the next one is: every case here is a
// message that two readers could split differently.
TEST(ParseRequest, FramingRules) {
    struct Case {
        std::string bytes;
        int refusal;
        std::string body;
    };
    // Stops before the blank line, so each row adds its own framing fields and ends the header
    // section itself.
    const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {head + "Content-Length: 3\r\n\r\nabcGET", 0, "abc"},
        {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "abc"},
        {head + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", 0, ""},
        {head + "Transfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
        {head + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, ""},
        {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         ""},
        {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", 400,
         ""},
        {head + "Transfer-Encoding:\r\n\r\n", 400, ""},
        {head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, ""},
        {head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
        {head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
        {head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, ""},
        {head + "Content-Length: -1\r\n\r\n", 400, ""},
        {head + "Content-Length: 3\r\n\r\nab", -1, ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", -1, ""},
        {"GET /health check HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, ""},
        {"GET /a%2Fb%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
        {head + "X: " + std::string(200, 'x') + "\r\n\r\n", 431, ""},
        {head + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), 413, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bytes.substr(0, 90));
        // The limits are small enough for short rows to pass them: a 200-byte field value cannot
        // fit in 128 header bytes, and a declared length of 65 is one over the body limit of 64.
        auto got = ParseRequest(tc.bytes, {.max_header_bytes = 128, .max_body_bytes = 64});
        EXPECT_EQ(got.refusal, tc.refusal);
        if (tc.refusal == 0) {
            EXPECT_EQ(got.body, tc.body);
        }
    }
}

TEST(ParseRequest, StopsAtTheEndOfTheRequest) {
    std::string two = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n";
    auto got = ParseRequest(two, {});
    ASSERT_EQ(got.refusal, 0);
    // The first request takes 25 + 9 + 2 = 36 bytes (request line, Host field, blank line), so
    // consumed must be 36, the index where the second begins.
    EXPECT_EQ(got.consumed, two.find("GET /b"));
    EXPECT_EQ(got.request.path, "/a b");
    EXPECT_EQ(got.request.raw_path, "/a%20b");
    EXPECT_EQ(got.request.raw_query, "x=1");
    EXPECT_EQ(got.request.host, "h");
}

}  // namespace
}  // namespace platform::http
