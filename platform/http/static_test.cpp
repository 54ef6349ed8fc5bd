/*
 * Drives FileServer against a real folder tree, mostly through a Router with a catch-all route and
 * in places by calling the handler directly. The fixture builds the tree anew for each test, gives
 * the entries one fixed time and removes it afterwards, so that dates and listings can be compared
 * exactly. A file with a known marker lies beside the served root, and the escape test searches
 * the bodies for that marker. Answers are caught in a ResponseRecorder, whose code, sent headers
 * and body the tests compare.
 */
#include "platform/http/static.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/http/recorder.hpp"
#include "platform/http/router.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLastModified = "Thu, 02 Jan 2020 03:04:05 GMT";
// Has to change together with the text form: 1577836800 is the start of 2020 in UTC, one day adds
// 86400, and 03:04:05 adds 11045.
constexpr time_t kMtime = 1577934245;  // the time above
constexpr std::string_view kSecret = "TOP-SECRET";

// A served folder "root" inside a scratch folder that also holds a file the
// server must never hand out.
class FileServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it has
        // created.
        char tmpl[] = "/tmp/molvan-static-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ / "root";
        write(base_ / "secret.txt", kSecret);
        write(root_ / "hello.txt", "hello world\n");
        // The upper-case ending checks that the type lookup ignores letter case. The next two
        // files have no known extension and therefore reach the content sniffing.
        write(root_ / "style.CSS", "body{}");
        write(root_ / "noext", "<html><body>hi</body></html>");
        write(root_ / "blob.unknownext", std::string("\x01\x02\x03"
                                                     "data"));
        write(root_ / "digits.txt", "0123456789");
        write(root_ / "empty.txt", "");
        write(root_ / "sub" / "index.html", "<p>index</p>");
        // Each name has its purpose in the listing: '&' needs HTML escaping, '?' needs URL
        // escaping, "c:d" would read as a scheme, and "dir.txt" sits next to the folder "dir" to
        // pin the sort order.
        for (const char* n : {"a&b.txt", "b.txt", "c:d", "dir.txt", "q?.txt"}) {
            write(root_ / "list" / n, "x");
        }
        fs::create_directories(root_ / "list" / "dir");
        // The first two links lead out of the root, one by a relative and one by an absolute
        // target, and must not be followed. The third stays inside and has to work.
        fs::create_symlink("../secret.txt", root_ / "escape");
        fs::create_symlink(base_ / "secret.txt", root_ / "abs");
        fs::create_symlink("hello.txt", root_ / "alias.txt");
        // Nobody ever writes to this FIFO, so a blocking open for reading would hang the test.
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        write(root_ / "locked.txt", "locked");
        fs::permissions(root_ / "locked.txt", fs::perms::none);
        // Done after everything is created, since adding an entry changes the time of its
        // directory. The iterator does not yield the root itself, which is why it is touched
        // separately.
        for (const auto& e : fs::recursive_directory_iterator(root_)) touch(e.path());
        touch(root_);

        // The route's parameter name has to equal FileServer's default, "filepath".
        router_.Handle("GET", "/static/*filepath", FileServer(root_.string()));
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, std::string_view data) {
        // Creates missing parents, so the first file written below the root also creates the root.
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    static void touch(const fs::path& p) {
        // Access time first, modification time second, both without a fraction. The flag used
        // below stamps a symlink itself and not the file it points to.
        timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // Sends one request through the router and returns what was recorded. Headers are added in the
    // given order, and the method comes last because nearly all calls use GET.
    ResponseRecorder get(std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string_view method = "GET") {
        ResponseRecorder w;
        Request r = NewRequest(method, target);
        for (const auto& [k, v] : headers) r.header.Add(k, v);
        router_.ServeHTTP(w, r);
        return w;
    }

    fs::path base_;
    fs::path root_;
    Router router_;
};

TEST_F(FileServerTest, ServesFilesWithTheirTypes) {
    struct Case {
        std::string_view target;
        std::string_view type;
        std::string_view body;
    };
    // Besides types by extension and by content, the rows cover a link inside the root, a
    // directory answered by its index file, and a "." segment that is cleaned away.
    const Case cases[] = {
        {"/static/hello.txt", "text/plain; charset=utf-8", "hello world\n"},
        {"/static/style.CSS", "text/css; charset=utf-8", "body{}"},
        {"/static/noext", "text/html; charset=utf-8", "<html><body>hi</body></html>"},
        {"/static/blob.unknownext", "application/octet-stream",
         "\x01\x02\x03"
         "data"},
        {"/static/alias.txt", "text/plain; charset=utf-8", "hello world\n"},
        {"/static/sub/", "text/html; charset=utf-8", "<p>index</p>"},
        {"/static/./hello.txt", "text/plain; charset=utf-8", "hello world\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ResponseRecorder w = get(c.target);
        EXPECT_EQ(w.Code(), 200);
        EXPECT_EQ(w.SentHeaders().Get("Content-Type"), c.type);
        EXPECT_EQ(w.SentHeaders().Get("Last-Modified"), kLastModified);
        EXPECT_EQ(w.SentHeaders().Get("Accept-Ranges"), "bytes");
        // HTTP counts bytes, and so does the size of the expected body; none of the bodies here
        // contains a NUL that would cut the view short.
        EXPECT_EQ(w.SentHeaders().Get("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(w.Body(), c.body);
    }

    // A handler's own Content-Type wins; HEAD sends the headers only.
    Handler files = FileServer(root_.string());
    ResponseRecorder typed;
    typed.Headers().Set("Content-Type", "application/x-custom");
    Request r = NewRequest("GET", "/hello.txt");
    files(typed, r);
    EXPECT_EQ(typed.SentHeaders().Get("Content-Type"), "application/x-custom");

    ResponseRecorder head;
    Request h = NewRequest("HEAD", "/hello.txt");
    files(head, h);
    EXPECT_EQ(head.Code(), 200);
    // "hello world" and its newline make 12 bytes; the length is announced although no body
    // follows.
    EXPECT_EQ(head.SentHeaders().Get("Content-Length"), "12");
    EXPECT_EQ(head.Body(), "");
}

TEST_F(FileServerTest, CanonicalRedirectsAndMissingFiles) {
    struct Case {
        std::string_view target;
        int code;
        std::string_view location;
        std::string_view body;
    };
    // The locations are relative to the requested URL: "sub/" replaces the last segment "sub", and
    // "../hello.txt" climbs out of the one that the extra slash opened. "hello.txt/more" fails
    // because a file is used as a directory, and the FIFO opens but is not a regular file.
    const Case cases[] = {
        {"/static/sub", 301, "sub/", ""},
        {"/static/sub?v=2", 301, "sub/?v=2", ""},
        {"/static/sub/index.html", 301, "./", ""},
        {"/static/index.html", 301, "./", ""},
        {"/static/hello.txt/", 301, "../hello.txt", ""},
        {"/static/missing.txt", 404, "", "404 page not found\n"},
        {"/static/hello.txt/more", 404, "", "404 page not found\n"},
        {"/static/fifo", 404, "", "404 page not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ResponseRecorder w = get(c.target);
        EXPECT_EQ(w.Code(), c.code);
        EXPECT_EQ(w.SentHeaders().Get("Location"), c.location);
        EXPECT_EQ(w.Body(), c.body);
    }
    if (::geteuid() != 0) {  // root reads everything
        ResponseRecorder w = get("/static/locked.txt");
        EXPECT_EQ(w.Code(), 403);
        EXPECT_EQ(w.Body(), "403 Forbidden\n");
    }
}

TEST_F(FileServerTest, ListsDirectoriesWithoutIndex) {
    ResponseRecorder w = get("/static/list/");
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.SentHeaders().Get("Last-Modified"), kLastModified);
    // Compared as a whole, which fixes order and escaping at once: "dir/" stands before "dir.txt"
    // because the slash is added after sorting, and "./" guards the name with a colon.
    EXPECT_EQ(w.Body(),
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"./c:d\">c:d</a>\n"
              "<a href=\"dir/\">dir/</a>\n"
              "<a href=\"dir.txt\">dir.txt</a>\n"
              "<a href=\"q%3F.txt\">q?.txt</a>\n"
              "</pre>\n");

    // A listing goes by the time of the directory itself, which the fixture has set to the same
    // instant as the files.
    ResponseRecorder cached =
        get("/static/list/", {{"If-Modified-Since", std::string(kLastModified)}});
    EXPECT_EQ(cached.Code(), 304);
    EXPECT_EQ(cached.Body(), "");
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
    // Tries the same climb in several spellings: plain and percent-encoded dots and slashes,
    // backslashes, NUL bytes, doubled slashes, and the two symlinks that point outside.
    const std::string_view targets[] = {
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/..%2fsecret.txt",
        "/static/sub/..%2f..%2fsecret.txt",
        "/static/sub/../../secret.txt",
        "/static//..//secret.txt",
        "/static/..%5csecret.txt",
        "/static/%5c..%5csecret.txt",
        "/static/a%00b",
        "/static/..%00/secret.txt",
        "/static/escape",
        "/static/abs",
        "/static/..",
    };
    for (std::string_view t : targets) {
        SCOPED_TRACE(t);
        ResponseRecorder w = get(t);
        // Both codes are accepted because the refusal comes from different places: a bad name
        // gives 400 before anything is opened, a link that leaves the root gives 404 on opening.
        EXPECT_TRUE(w.Code() == 400 || w.Code() == 404) << w.Code();
        EXPECT_EQ(w.Body().find(kSecret), std::string::npos);
    }

    // Called directly, with a crafted parameter or with the request path.
    Handler files = FileServer(root_.string());
    // The parameter and the path are set after the request is built, so neither URL parsing nor
    // the router can tidy them up. The handler has to refuse them by itself, here always with 400.
    for (std::string_view name : {"/../secret.txt", "../secret.txt", "/sub/../../secret.txt"}) {
        SCOPED_TRACE(name);
        ResponseRecorder by_param;
        Request r = NewRequest("GET", "/");
        r.params.Add("filepath", std::string(name));
        files(by_param, r);
        EXPECT_EQ(by_param.Code(), 400);
        ResponseRecorder by_path;
        Request p = NewRequest("GET", "/");
        p.path = name;
        files(by_path, p);
        EXPECT_EQ(by_path.Code(), 400);
    }
}

TEST_F(FileServerTest, ConditionalRequests) {
    struct Case {
        std::string_view name;
        std::string header;
        std::string value;
        int code;
    };
    const std::string lm(kLastModified);
    // The file carries no entity tag, so "*" is the only value that can match, and a concrete tag
    // gives 200 for If-None-Match but 412 for If-Match. An equal date counts as unchanged, and a
    // date that cannot be parsed is ignored.
    const Case cases[] = {
        {"modified since: same time", "If-Modified-Since", lm, 304},
        {"modified since: later", "If-Modified-Since", "Fri, 03 Jan 2020 00:00:00 GMT", 304},
        {"modified since: earlier", "If-Modified-Since", "Wed, 01 Jan 2020 00:00:00 GMT", 200},
        {"modified since: unreadable", "If-Modified-Since", "yesterday", 200},
        {"unmodified since: earlier", "If-Unmodified-Since", "Wed, 01 Jan 2020 00:00:00 GMT", 412},
        {"unmodified since: same time", "If-Unmodified-Since", lm, 200},
        {"none match: any", "If-None-Match", "*", 304},
        {"none match: other tag", "If-None-Match", "\"abc\"", 200},
        {"match: any", "If-Match", "*", 200},
        {"match: a tag we do not have", "If-Match", "\"abc\"", 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseRecorder w = get("/static/hello.txt", {{c.header, c.value}});
        EXPECT_EQ(w.Code(), c.code);
        // A 304 must not describe a body, yet it keeps Last-Modified, since there is no entity tag
        // to take its place.
        if (c.code == 304) {
            EXPECT_EQ(w.Body(), "");
            EXPECT_FALSE(w.SentHeaders().Has("Content-Type"));
            EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));
            EXPECT_EQ(w.SentHeaders().Get("Last-Modified"), kLastModified);
        }
    }
}

TEST_F(FileServerTest, ByteRanges) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> headers;
        int code;
        std::string_view body;
        std::string_view content_range;
        // Has a default so that only the row for the empty file needs to name a target.
        std::string_view target = "/static/digits.txt";
    };
    const std::string lm(kLastModified);
    // In digits.txt each byte is its own offset, so the expected body shows directly which
    // positions were sent. "bytes= 8-100" also checks that a space is trimmed and the end cut to
    // 9. The two ranges 0-9 add up to 20 of 10 bytes, so the whole file comes back with 200.
    const Case cases[] = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {"end past the size", {{"Range", "bytes= 8-100"}}, 206, "89", "bytes 8-9/10"},
        {"suffix larger than the file",
         {{"Range", "bytes=-50"}},
         206,
         "0123456789",
         "bytes 0-9/10"},
        {"start past the end",
         {{"Range", "bytes=20-"}},
         416,
         "invalid range: failed to overlap\n",
         "bytes */10"},
        {"zero suffix",
         {{"Range", "bytes=-0"}},
         416,
         "invalid range: failed to overlap\n",
         "bytes */10"},
        {"not bytes", {{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
        {"backwards", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
        {"garbage", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", ""},
        {"more than the file in total", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},
        {"empty file", {{"Range", "bytes=0-1"}}, 200, "", "", "/static/empty.txt"},
        {"if-range: date matches",
         {{"Range", "bytes=0-0"}, {"If-Range", lm}},
         206,
         "0",
         "bytes 0-0/10"},
        {"if-range: date differs",
         {{"Range", "bytes=0-0"}, {"If-Range", "Wed, 01 Jan 2020 00:00:00 GMT"}},
         200,
         "0123456789",
         ""},
        {"if-range: tag we do not have",
         {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}},
         200,
         "0123456789",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseRecorder w = get(c.target, c.headers);
        EXPECT_EQ(w.Code(), c.code);
        EXPECT_EQ(w.Body(), c.body);
        EXPECT_EQ(w.SentHeaders().Get("Content-Range"), c.content_range);
        // With 416 the body is the error text, so the length of a file or range is checked for the
        // other codes only.
        if (c.code != 416) {
            EXPECT_EQ(w.SentHeaders().Get("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(FileServerTest, MultipleRangesAsMultipart) {
    ResponseRecorder w = get("/static/digits.txt", {{"Range", "bytes=0-1, 4-5"}});
    // Stops here on failure, since the steps below take the boundary out of a multipart header.
    ASSERT_EQ(w.Code(), 206);
    std::string_view type = w.SentHeaders().Get("Content-Type");
    constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, kPrefix.size()), kPrefix);
    // The boundary is random, so it is read from the header and then used to build the expected
    // body.
    std::string b(type.substr(kPrefix.size()));
    EXPECT_FALSE(b.empty());
    std::string want = "--" + b +
                       "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n\r\n01\r\n--" +
                       b +
                       "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n\r\n45\r\n--" +
                       b + "--\r\n";
    EXPECT_EQ(w.Body(), want);
    // The announced length has to cover the part heads, the two pieces and the closing boundary,
    // not just the 4 bytes of file data.
    EXPECT_EQ(w.SentHeaders().Get("Content-Length"), std::to_string(want.size()));
}

TEST(TypeByExtension, CommonWebTypes) {
    EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
    EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(TypeByExtension(".json"), "application/json");
    EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
    EXPECT_EQ(TypeByExtension(".woff2"), "font/woff2");
    EXPECT_EQ(TypeByExtension(".wasm"), "application/wasm");
    EXPECT_EQ(TypeByExtension(".ico"), "image/x-icon");
    // An unknown extension and an empty one both give an empty result, which serveContent takes as
    // the sign to look at the content.
    EXPECT_EQ(TypeByExtension(".nope"), "");
    EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace platform::http
