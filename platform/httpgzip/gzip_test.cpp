/*
 * Runs small handlers through the gzip wrapper into a recorder and checks the recorded headers and
 * the unpacked body. Helpers build a handler with a chosen type, status and body, serve it for a
 * given Accept-Encoding, and inflate the result. The cases cover header parsing, compressed
 * answers, answers that must stay as they were, and a flush in mid-stream.
 */
#include "platform/httpgzip/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/http/recorder.hpp"

namespace platform::httpgzip {
namespace {

using http::Handler;
using http::Request;
using http::ResponseRecorder;
using http::ResponseWriter;

// Reads unfinished streams too: after a sync flush, inflate returns Z_OK with the input used up
// and room left in buf, which ends the loop just as Z_STREAM_END does. A full buf may mean more
// output, so the loop goes on.
std::string gunzip(std::string_view in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    char buf[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return out;
}

// 200 lines of 33 fixed characters plus 490 digits make 7090 bytes: well above the 256-byte
// minimum, and more than one round of gunzip's 4096-byte buffer.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
        s += "<p>Zelkora Mitgliederportal " + std::to_string(i) + "</p>\n";
    return s;
}();

// Sets the plain body's length and a strong ETag, both of which compression must change, so the
// tests can tell whether an answer was touched.
Handler answer(std::string type, int status = 200, std::string body = kText) {
    return [=](ResponseWriter& w, Request&) {
        if (!type.empty()) w.Headers().Set("Content-Type", type);
        w.Headers().Set("Content-Length", std::to_string(body.size()));
        w.Headers().Set("ETag", "\"v1\"");
        w.WriteHeader(status);
        (void)w.Write(body);
    };
}

ResponseRecorder serve(const Handler& h, std::string_view accept) {
    Request r = http::NewRequest("GET", "/x");
    // An empty accept leaves the header out altogether.
    if (!accept.empty()) r.header.Set("Accept-Encoding", accept);
    ResponseRecorder rec;
    Compress(h)(rec, r);
    return rec;
}

TEST(GzipTest, AcceptEncodingValues) {
    struct Case {
        std::string_view value;
        bool accepts;
    };
    // "q=0.000" refuses while "q=0.001" accepts, and "gzipped" guards against matching by prefix.
    for (auto [value, accepts] : std::initializer_list<Case>{
             {"gzip", true},
             {"gzip, deflate, br", true},
             {"br;q=1.0, GZIP;q=0.5", true},
             {"x-gzip", true},
             {"*", true},
             {"", false},
             {"identity", false},
             {"br", false},
             {"gzip;q=0", false},
             {"gzip; q=0.000", false},
             {"gzip;q=0.001", true},
             {"gzipped", false},
         }) {
        EXPECT_EQ(AcceptsGzip(value), accepts) << value;
    }
}

TEST(GzipTest, TextIsCompressedWhenAsked) {
    for (std::string_view type : {"text/html; charset=utf-8", "text/css", "application/javascript",
                                  "application/json", "image/svg+xml"}) {
        ResponseRecorder rec = serve(answer(std::string(type)), "gzip, deflate");
        EXPECT_EQ(rec.SentHeaders().Get("Content-Encoding"), "gzip") << type;
        EXPECT_EQ(rec.SentHeaders().Get("Content-Length"), "") << type;
        EXPECT_EQ(rec.SentHeaders().Get("Vary"), "Accept-Encoding") << type;
        EXPECT_EQ(rec.SentHeaders().Get("ETag"), "W/\"v1\"") << type;
        // A quarter of the text is 1772 bytes.
        EXPECT_LT(rec.Body().size(), kText.size() / 4) << type;
        EXPECT_EQ(gunzip(rec.Body()), kText) << type;
    }
}

TEST(GzipTest, OtherAnswersPassUnchanged) {
    struct Case {
        std::string name;
        Handler handler;
        std::string_view accept;
        bool varies;
    };
    // The header must be set before answer calls WriteHeader, since that is when the wrapper
    // decides.
    Handler encoded = [](ResponseWriter& w, Request& r) {
        w.Headers().Set("Content-Encoding", "br");
        answer("text/css")(w, r);
    };
    Handler ranged = [](ResponseWriter& w, Request& r) {
        w.Headers().Set("Content-Range", "bytes 0-9/100");
        answer("text/css", 206)(w, r);
    };
    // varies follows the type alone, so compressible types expect Vary even when sent plain. The
    // 304 case announces a length of "0", which still counts as present.
    Case cases[] = {
        {"not asked", answer("text/html"), "", true},
        {"refused", answer("text/html"), "gzip;q=0, br", true},
        {"an image", answer("image/png"), "gzip", false},
        {"no type", answer(""), "gzip", false},
        {"small", answer("text/plain", 404, "404 page not found\n"), "gzip", true},
        {"not modified", answer("text/css", 304, ""), "gzip", true},
        {"already encoded", encoded, "gzip", true},
        {"partial", ranged, "gzip", true},
    };
    for (const Case& c : cases) {
        ResponseRecorder rec = serve(c.handler, c.accept);
        EXPECT_EQ(rec.SentHeaders().Get("Content-Encoding"),
                  c.name == "already encoded" ? "br" : "")
            << c.name;
        EXPECT_EQ(rec.SentHeaders().Get("Vary").empty(), !c.varies) << c.name;
        EXPECT_EQ(rec.SentHeaders().Get("ETag"), "\"v1\"") << c.name;
        EXPECT_FALSE(rec.SentHeaders().Get("Content-Length").empty()) << c.name;
    }
}

// A streamed answer: what was flushed can be read before the stream ends.
TEST(GzipTest, FlushSendsWhatWasWritten) {
    Request r = http::NewRequest("GET", "/x");
    r.header.Set("Accept-Encoding", "gzip");
    ResponseRecorder rec;
    std::string readable_at_flush;
    Compress([&](ResponseWriter& w, Request&) {
        // No status and no length are given: the first write implies 200, and its six bytes are
        // compressed because nothing announced a small body.
        w.Headers().Set("Content-Type", "application/json");
        (void)w.Write("[1,2,3");
        EXPECT_TRUE(w.Flush());
        // Still inside the handler, so the stream has no trailer yet.
        readable_at_flush = gunzip(rec.Body());
        (void)w.Write(",4]");
    })(rec, r);
    EXPECT_EQ(readable_at_flush, "[1,2,3");
    EXPECT_TRUE(rec.Flushed());
    // The flush does not restart the stream: both writes decode as one.
    EXPECT_EQ(gunzip(rec.Body()), "[1,2,3,4]");
}

}  // namespace
}  // namespace platform::httpgzip
