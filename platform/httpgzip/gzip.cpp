/*
 * Wraps a handler's response writer so that suitable bodies leave as one gzip stream.
 * Accept-Encoding is judged before the handler runs; whether to compress is settled once, at the
 * first status outside 1xx or the first write, while the headers can still change. After that,
 * writes go either straight to the inner writer or through a single zlib stream. The stream's tail
 * goes out once the handler has returned, so that step must follow every write.
 */
#include "platform/httpgzip/gzip.hpp"

#include <zlib.h>

#include <charconv>
#include <string>

namespace platform::httpgzip {

namespace {

// A body below this is sent as it is: compressing it saves no packet.
constexpr long long kMinBytes = 256;
constexpr size_t kChunk = 16 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 0 when refused.
bool weighted(std::string_view params) {
    // Other parameters are skipped and the first q decides: "level=1;q=0" refuses on the second
    // pass. Without a q the coding is accepted.
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
        std::string_view q = trim(p.substr(2));
        // "0", "0.", "0.0", "0.00", "0.000" refuse; anything else accepts.
        return !(q.starts_with('0') && q.find_first_not_of("0.") == std::string_view::npos);
    }
    return true;
}

class GzipWriter final : public http::ResponseWriter {
  public:
    GzipWriter(http::ResponseWriter& inner, bool accepted) : inner_(inner), accepted_(accepted) {}
    // Ends the stream when Finish did not run, as when the handler throws. Finish clears
    // compressing_, so deflateEnd is not called twice.
    ~GzipWriter() override {
        if (compressing_) deflateEnd(&z_);
    }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    http::Header& Headers() override { return inner_.Headers(); }

    void WriteHeader(int status) override {
        // Informational answers such as 103 leave the choice to the final status. decide edits
        // headers, so it must run before the status is passed on.
        if (!decided_ && (status < 100 || status > 199)) decide(status);
        inner_.WriteHeader(status);
    }

    Result<size_t> Write(std::string_view bytes) override {
        if (!decided_) WriteHeader(200);
        if (!compressing_) return inner_.Write(bytes);
        if (auto st = deflateInto(bytes, Z_NO_FLUSH); !st) return st.error();
        // Counts the handler's own bytes, not the compressed ones, which may still sit inside
        // zlib.
        return bytes.size();
    }

    bool Flush() override {
        // A sync flush makes zlib hand over its pending output, so the client can decode
        // everything written so far.
        if (compressing_ && !deflateInto({}, Z_SYNC_FLUSH)) return false;
        return inner_.Flush();
    }

    std::unique_ptr<http::HijackedConnection> Hijack() override { return inner_.Hijack(); }

    // Ends the gzip stream after the handler returned.
    void Finish() {
        if (!compressing_) return;
        (void)deflateInto({}, Z_FINISH);
        deflateEnd(&z_);
        compressing_ = false;
    }

  private:
    void decide(int status) {
        decided_ = true;
        http::Header& h = inner_.Headers();
        if (!Compressible(h.Get("Content-Type"))) return;
        bool varies = false;
        for (std::string_view v : h.Values("Vary")) {
            if (v.find("Accept-Encoding") != std::string_view::npos || trim(v) == "*")
                varies = true;
        }
        // Added before the checks below, because a cache must keep plain answers apart by
        // Accept-Encoding too.
        if (!varies) h.Add("Vary", "Accept-Encoding");
        if (!accepted_ || status == 204 || status == 206 || status == 304) return;
        if (!h.Get("Content-Encoding").empty() || !h.Get("Content-Range").empty()) return;
        if (std::string_view len = h.Get("Content-Length"); !len.empty()) {
            long long n = 0;
            auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
            // 255 goes out plain, 256 is compressed. A missing or malformed length does not stop
            // compression, so a streamed body is compressed however short.
            if (ec == std::errc() && end == len.data() + len.size() && n < kMinBytes) return;
        }
        // windowBits 15 + 16: a gzip wrapper instead of zlib's.
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            return;  // no memory for it: sent as it is
        }
        compressing_ = true;
        out_.resize(kChunk);
        // The announced length was that of the plain body, and the compressed size is not known
        // yet.
        h.Del("Content-Length");
        h.Set("Content-Encoding", "gzip");
        // A strong tag promises identical bytes, which compression changes, so "v1" becomes
        // W/"v1".
        if (std::string etag(h.Get("ETag")); !etag.empty() && !etag.starts_with("W/")) {
            h.Set("ETag", "W/" + etag);
        }
    }

    Status deflateInto(std::string_view in, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        // A full buffer means zlib may hold more, so the loop runs until room is left: 40000 bytes
        // of output take rounds of 16384, 16384 and 7232. When output ends exactly at the buffer's
        // edge, the extra round may return Z_BUF_ERROR, which is not treated as a failure.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            if (int rc = deflate(&z_, flush); rc == Z_STREAM_ERROR) {
                return Error("gzip: deflate failed");
            }
            const size_t have = out_.size() - z_.avail_out;
            if (have > 0) {
                if (auto n = inner_.Write(std::string_view(out_.data(), have)); !n) {
                    return n.error();
                }
            }
        } while (z_.avail_out == 0);
        return {};
    }

    http::ResponseWriter& inner_;
    const bool accepted_;
    bool decided_ = false;
    bool compressing_ = false;
    z_stream z_{};
    std::string out_;
};

}  // namespace

bool AcceptsGzip(std::string_view value) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = trim(item.substr(0, semi));
        // The first matching element decides: "br;q=1.0, GZIP;q=0.5" skips br, then hands "q=0.5"
        // to weighted and accepts.
        if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip") || coding == "*") {
            return weighted(semi == std::string_view::npos ? std::string_view()
                                                           : item.substr(semi + 1));
        }
    }
    return false;
}

bool Compressible(std::string_view content_type) {
    std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    // A bare "text/" without a subtype does not count.
    if (type.size() > 5 && equalFold(type.substr(0, 5), "text/")) return true;
    for (std::string_view t : {"application/json", "application/javascript", "application/xml",
                               "image/svg+xml", "application/manifest+json"}) {
        if (equalFold(type, t)) return true;
    }
    return false;
}

http::Handler Compress(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        GzipWriter gz(w, AcceptsGzip(r.header.Get("Accept-Encoding")));
        next(gz, r);
        gz.Finish();
    };
}

}  // namespace platform::httpgzip
