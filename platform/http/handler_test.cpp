/*
 * Exercises the HTTP vocabulary types and the helpers around them without a server. Requests are
 * built by NewRequest or by hand, and answers go to a ResponseRecorder, whose status, sent headers
 * and body are then read back. Headers() on the recorder is the live set a handler edits, while
 * SentHeaders() is what had been set when the final status went out. Each test builds its own
 * objects, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http/date.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/response.hpp"
#include "platform/http/status.hpp"

namespace platform::http {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(Header, NamesIgnoreCaseAndKeepOrder) {
    Header h;
    h.Add("Vary", "Origin");
    h.Add("content-type", "text/plain");
    h.Add("VARY", "Accept");
    EXPECT_EQ(h.Get("vary"), "Origin");
    EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
    EXPECT_TRUE(h.Has("Content-Type"));
    EXPECT_EQ(h.Get("X-Missing"), "");

    // Set replaces all values and keeps the first field's place.
    h.Set("vary", "Cookie");
    // Three fields become two: the first "Vary" takes the new value, "VARY" is removed, and
    // content-type moves up to index 1.
    ASSERT_EQ(h.Fields().size(), 2u);
    EXPECT_EQ(h.Fields()[0].second, "Cookie");
    EXPECT_EQ(h.Fields()[1].first, "content-type");

    h.Del("CONTENT-TYPE");
    EXPECT_FALSE(h.Has("content-type"));
    // Set on a name that is not there appends, so the new field is the last one.
    h.Set("New", "1");
    EXPECT_EQ(h.Fields().back(), (Header::Field{"New", "1"}));
}

TEST(Request, ValuesByKeyAddress) {
    // Both keys hold 0, so only their addresses can keep the two entries apart.
    static const int key_a = 0;
    static const int key_b = 0;
    Request r;
    EXPECT_EQ(r.Value(&key_a), nullptr);
    r.SetValue(&key_a, 1);
    // The std::string is built explicitly because std::any stores the exact type: a bare literal
    // would be held as const char*, and the any_cast to std::string below would throw.
    r.SetValue(&key_b, std::string("b"));
    r.SetValue(&key_a, 2);
    ASSERT_NE(r.Value(&key_a), nullptr);
    EXPECT_EQ(std::any_cast<int>(*r.Value(&key_a)), 2);
    EXPECT_EQ(std::any_cast<std::string>(*r.Value(&key_b)), "b");

    r.params.Add("id", "7");
    EXPECT_EQ(r.params.Get("id"), "7");
    // Parameter names are case-sensitive, unlike header names.
    EXPECT_EQ(r.params.Get("ID"), "");
}

TEST(StatusText, StandardPhrases) {
    EXPECT_EQ(StatusText(200), "OK");
    EXPECT_EQ(StatusText(301), "Moved Permanently");
    EXPECT_EQ(StatusText(307), "Temporary Redirect");
    EXPECT_EQ(StatusText(405), "Method Not Allowed");
    // The phrases for 416 and 422 are not those of RFC 9110 ("Range Not Satisfiable",
    // "Unprocessable Content"), so switching the table to that wording fails here.
    EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(StatusText(422), "Unprocessable Entity");
    EXPECT_EQ(StatusText(429), "Too Many Requests");
    // A code without a phrase gives an empty string, not a placeholder.
    EXPECT_EQ(StatusText(299), "");
}

TEST(HTTPDate, FormatsAndParsesAllThreeForms) {
    auto t = sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min + 37s;
    EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    // All three spellings name the same instant, so each must parse to the same t.
    for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                  "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        auto got = ParseHTTPDate(text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, t);
    }
    // The two-digit year 70 must become 1970, which makes the result the epoch itself, and not
    // 2070.
    EXPECT_EQ(*ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), sys_days{} + 0s);
    // Refused in turn: no text, a missing zone, a day that February lacks, hour 25, an ISO 8601
    // date, and text after a valid date.
    for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                                 "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z",
                                 "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseHTTPDate(bad).has_value());
    }
}

TEST(Recorder, SnapshotsHeadersWhenTheStatusIsSent) {
    ResponseRecorder w;
    w.Headers().Set("A", "1");
    w.WriteHeader(103);  // informational, not the answer
    EXPECT_FALSE(w.WroteHeader());
    w.WriteHeader(201);
    // The 201 has already gone out, so B reaches only the live headers and the 500 is ignored.
    w.Headers().Set("B", "late");
    w.WriteHeader(500);
    ASSERT_TRUE(w.Write("x").ok());
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.SentHeaders().Get("A"), "1");
    EXPECT_FALSE(w.SentHeaders().Has("B"));
    EXPECT_EQ(w.Body(), "x");

    ResponseRecorder implicit;
    // Writing without a status first implies 200.
    ASSERT_TRUE(implicit.Write("y").ok());
    EXPECT_EQ(implicit.Code(), 200);
    EXPECT_TRUE(implicit.Flush());
    EXPECT_TRUE(implicit.Flushed());
}

TEST(NewRequest, SplitsAndDecodesTheTarget) {
    Request r = NewRequest("GET", "/a%20b/c+d?x=1&y=%2F");
    // Only percent escapes are decoded in the path, so '+' stays a plus sign. The query keeps its
    // %2F, since decoding it before the parameters are split could change their meaning.
    EXPECT_EQ(r.path, "/a b/c+d");
    EXPECT_EQ(r.raw_path, "/a%20b/c+d");
    EXPECT_EQ(r.raw_query, "x=1&y=%2F");
    EXPECT_EQ(r.target, "/a%20b/c+d?x=1&y=%2F");

    // An absolute target supplies the host, port included, and only what follows the authority
    // becomes the path.
    Request abs = NewRequest("GET", "http://host.test:8080/p?q");
    EXPECT_EQ(abs.host, "host.test:8080");
    EXPECT_EQ(abs.path, "/p");
    EXPECT_EQ(abs.raw_query, "q");

    EXPECT_THROW((void)NewRequest("GET", "/%zz"), std::invalid_argument);
}

TEST(ErrorAnswer, PlainTextWithoutLengthOrSniffing) {
    ResponseRecorder w;
    // Both fields describe a body that Error replaces. A leftover length of 99 would contradict
    // the 22 bytes written, and the JSON type would mislabel plain text.
    w.Headers().Set("Content-Length", "99");
    w.Headers().Set("Content-Type", "application/json");
    Error(w, "Internal Server Error", 500);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.Body(), "Internal Server Error\n");
    EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");

    ResponseRecorder nf;
    Request r = NewRequest("GET", "/x");
    NotFound(nf, r);
    EXPECT_EQ(nf.Code(), 404);
    EXPECT_EQ(nf.Body(), "404 page not found\n");
}

TEST(Redirect, ResolvesCleansAndDescribes) {
    struct Case {
        std::string_view method;
        std::string_view path;
        std::string_view url;
        int status;
        std::string_view location;
        std::string_view body;
    };
    // Relative URLs resolve against the request path: "c?x=1" from "/a/b" replaces the last
    // segment and gives "/a/c?x=1", while "../d/" from "/a/b/" gives "/a/d/" with its slash kept.
    // URLs with a scheme or host go out unresolved. Location percent-encodes non-ASCII bytes,
    // whereas the link in the body keeps them and is HTML-escaped instead.
    const Case cases[] = {
        {"GET", "/a/b", "/c", 301, "/c", "<a href=\"/c\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/b", "c?x=1", 302, "/a/c?x=1", "<a href=\"/a/c?x=1\">Found</a>.\n\n"},
        {"GET", "/a/b/", "../d/", 303, "/a/d/", "<a href=\"/a/d/\">See Other</a>.\n\n"},
        {"GET", "/", "/x/./y/../z", 301, "/x/z", "<a href=\"/x/z\">Moved Permanently</a>.\n\n"},
        {"GET", "/", "https://other.test/p?a=<b>", 307, "https://other.test/p?a=<b>",
         "<a href=\"https://other.test/p?a=&lt;b&gt;\">Temporary Redirect</a>.\n\n"},
        {"GET", "/", "//host.test/p", 301, "//host.test/p",
         "<a href=\"//host.test/p\">Moved Permanently</a>.\n\n"},
        {"GET", "/", "/caf\xC3\xA9", 301, "/caf%C3%A9",
         "<a href=\"/caf\xC3\xA9\">Moved Permanently</a>.\n\n"},
        {"POST", "/a", "/b", 307, "/b", ""},
        {"HEAD", "/a", "/b", 301, "/b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.url));
        ResponseRecorder w;
        Request r = NewRequest(c.method, c.path);
        Redirect(w, r, c.url, c.status);
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_EQ(w.SentHeaders().Get("Location"), c.location);
        EXPECT_EQ(w.Body(), c.body);
        // HEAD gets the type that GET would get but no body; POST gets neither.
        bool typed = c.method == "GET" || c.method == "HEAD";
        EXPECT_EQ(w.SentHeaders().Get("Content-Type"), typed ? "text/html; charset=utf-8" : "");
    }

    // A handler's own Content-Type suppresses the body.
    ResponseRecorder w;
    w.Headers().Set("Content-Type", "application/json");
    Request r = NewRequest("GET", "/");
    Redirect(w, r, "/x", 301);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace platform::http
