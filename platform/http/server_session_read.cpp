// Reading the request body as the handler asks for it, and dropping what it
// left unread so that the connection can serve the next request.
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

#include "platform/http/server_session.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// An unread body up to this size is read and dropped to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;

const ErrorKind kErrBodyTooLarge{"http: request body too large"};

}  // namespace

Result<bool> Session::ReadSome(std::string& out) {
    if (!parser_ || parser_->is_done()) return false;
    if (body_failed_ || writer_.Hijacked()) {
        return Error("http: request body no longer readable");
    }
    if (expect_continue_) {
        // The client waits for this before it sends the body.
        expect_continue_ = false;
        if (!writer_.Committed()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!Send(std::span(&kContinue, 1))) {
                body_failed_ = true;
                return Error("http: connection closed");
            }
        }
    }
    parser_->BodyTo(&out);
    size_t before = out.size();
    for (;;) {
        if (buffer_.size() > 0) {
            error_code ec;
            size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            body_read_ += out.size() - before;
            if (ec && ec != bhttp::error::need_more) {
                body_failed_ = true;
                if (ec == bhttp::error::body_limit) return Error(kErrBodyTooLarge);
                return Error("http: malformed request body: " + ec.message());
            }
            if (parser_->is_done()) return false;
            if (out.size() > before) return true;
            if (n > 0) continue;  // framing only, no body bytes yet
        }
        if (buffer_.size() >= srv_->config.max_header_bytes + kReadChunk) {
            body_failed_ = true;  // a chunk header that never ends
            return Error("http: malformed request body: chunk header too long");
        }
        expireAt(read_deadline_);
        error_code ec;
        size_t n = 0;
        {
            Suspension s(*this);
            n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[ec]);
        }
        if (ec) {
            body_failed_ = true;
            return Error("http: reading the request body: " + ec.message());
        }
        buffer_.commit(n);
    }
}

bool Session::discardBody() {
    if (CloseAfterResponse()) return false;
    std::string scratch;
    for (;;) {
        scratch.clear();
        auto more = ReadSome(scratch);
        if (!more) return false;
        if (!*more) return true;
    }
}

bool Session::CloseAfterResponse() const {
    if (srv_->shutting.load() || body_failed_) return true;
    if (!parser_ || parser_->is_done()) return false;
    if (expect_continue_) return true;  // the client holds the body back
    auto left = parser_->content_length_remaining();
    return !left || *left > kMaxDrain;
}

}  // namespace platform::http
