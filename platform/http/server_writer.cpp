/*
 * Buffers the handler's body so that the head can wait until status, fields and, for a short
 * response, the full length are known. Begin resets the state for each request; WriteHeader and
 * Write then collect, Flush or Finish builds the head once through commitHead, and send passes
 * head, body and tail to the transport. A failed send sets failed_, after which nothing more is
 * sent. After a successful Hijack, writing, flushing and finishing refuse or do nothing until the
 * next Begin.
 */
#include "platform/http/server_writer.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include "platform/http/sniff.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

namespace {

const ErrorKind kErrHijacked{"http: connection has been hijacked"};
const ErrorKind kErrBodyNotAllowed{
    "http: request method or response status code does not allow body"};
const ErrorKind kErrContentLength{"http: wrote more than the declared Content-Length"};
const ErrorKind kErrWriteFailed{"http: connection closed"};

// Above this many buffered body bytes the response starts streaming.
constexpr size_t kStreamThreshold = 64 * 1024;

}  // namespace

void ServerResponseWriter::Begin(const Request& req) {
    header_.Clear();
    head_.clear();
    body_.clear();
    tail_.clear();
    version_ = req.version;
    status_ = 0;
    committed_ = chunked_ = hijacked_ = failed_ = false;
    is_head_ = req.method == "HEAD";
    declared_length_ = -1;
    written_ = 0;
    // The request's own wish about the connection.
    if (version_ >= 11) {
        // HTTP/1.1 connections persist unless the request says close, older ones close unless it
        // says keep-alive. Later steps only turn close_after_ on, never off.
        close_after_ = wire::HasToken(req.header, "Connection", "close");
    } else {
        close_after_ = !wire::HasToken(req.header, "Connection", "keep-alive");
    }
}

void ServerResponseWriter::send(bool with_body) {
    std::array<std::string_view, 3> parts{};
    size_t n = 0;
    // Empty parts are left out, and with none left the transport is not called. The views point
    // into the member strings, so these may be cleared only after Send returns.
    for (const std::string* s : {&head_, with_body ? &body_ : nullptr, &tail_}) {
        if (s != nullptr && !s->empty()) parts[n++] = *s;
    }
    if (n > 0 && !transport_.Send(std::span(parts.data(), n))) {
        failed_ = true;
        close_after_ = true;
    }
}

// Gives -1 unless the whole value is a non-negative decimal number: "120" yields 120, but "120x",
// "-5" and an empty value yield -1.
int64_t ServerResponseWriter::declaredLength() const {
    auto cl = header_.Get("Content-Length");
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    return ec == std::errc{} && p == cl.data() + cl.size() && v >= 0 ? v : -1;
}

void ServerResponseWriter::WriteHeader(int status) {
    // Comes before the range test, so a late call is ignored even with a code that would otherwise
    // throw.
    if (hijacked_ || committed_) return;
    if (status < 100 || status > 999) {
        throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    if (status >= 100 && status < 200 && status != 101) {
        // Informational answers go out at once and leave the final one open.
        if (version_ < 11 || failed_) return;
        head_.clear();
        wire::AppendStatusLine(head_, version_, status);
        for (const auto& [n, v] : header_.Fields()) {
            if (wire::ValidFieldName(n)) wire::AppendField(head_, n, v);
        }
        head_.append("\r\n");
        send(false);
        head_.clear();
        return;
    }
    // The first final status wins: 404 followed by 200 stays 404.
    if (status_ == 0) status_ = status;
}

Result<size_t> ServerResponseWriter::Write(std::string_view bytes) {
    if (hijacked_) return Error(kErrHijacked);
    if (status_ == 0) status_ = 200;
    if (!wire::BodyAllowed(status_)) return Error(kErrBodyNotAllowed);
    if (failed_) return Error(kErrWriteFailed);
    if (!committed_ && declared_length_ < 0) declared_length_ = declaredLength();
    // A write that would pass the declared length is refused whole: with 10 declared and 8
    // written, 3 more bytes make 11, so none are buffered and written_ stays 8.
    if (declared_length_ >= 0 &&
        written_ + bytes.size() > static_cast<uint64_t>(declared_length_)) {
        return Error(kErrContentLength);
    }
    written_ += bytes.size();
    // Before the commit a HEAD body is buffered too, so that its type can be detected; afterwards
    // its bytes are only counted.
    if (is_head_ && committed_) return bytes.size();
    body_.append(bytes);
    // Flush also returns true after a failed send, so failed_ must be checked as well.
    if (body_.size() >= kStreamThreshold && (!Flush() || failed_)) return Error(kErrWriteFailed);
    return bytes.size();
}

bool ServerResponseWriter::Flush() {
    if (hijacked_) return false;
    if (failed_) return true;
    if (status_ == 0) status_ = 200;
    bool was_committed = committed_;
    // The head stays in head_ and the chunk size goes behind it, so the head and the first chunk
    // leave in one send.
    if (!committed_) commitHead(false);
    // An empty body must not become a chunk, because a zero-length chunk ends a chunked body.
    bool send_body = !is_head_ && wire::BodyAllowed(status_) && !body_.empty();
    if (chunked_ && send_body) {
        if (was_committed) head_.clear();
        wire::AppendHex(head_, body_.size());
        head_.append("\r\n");
        tail_ = "\r\n";
    }
    if (!head_.empty() || send_body) send(send_body);
    head_.clear();
    tail_.clear();
    body_.clear();
    return true;
}

// Builds the head in head_ without sending it. `final` means that the whole body has been written,
// so written_ is its length. body_ must still hold its bytes here, as the content type is detected
// from them.
void ServerResponseWriter::commitHead(bool final) {
    committed_ = true;
    head_.clear();
    wire::AppendStatusLine(head_, version_, status_);
    bool allowed = wire::BodyAllowed(status_);
    bool have_type = false, have_date = false, have_length = false;
    for (const auto& [n, v] : header_.Fields()) {
        if (!wire::ValidFieldName(n)) continue;
        if (wire::EqualFold(n, "Transfer-Encoding")) continue;  // framing is ours
        if (wire::EqualFold(n, "Content-Length")) {
            if (!allowed || have_length) continue;
            have_length = true;
        }
        if (wire::EqualFold(n, "Content-Type")) have_type = true;
        if (wire::EqualFold(n, "Date")) have_date = true;
        if (wire::EqualFold(n, "Connection") && wire::HasToken(header_, "Connection", "close")) {
            close_after_ = true;
        }
        wire::AppendField(head_, n, v);
    }
    if (!have_date) wire::AppendField(head_, "Date", wire::Date());
    if (!have_type && allowed && !body_.empty()) {
        wire::AppendField(head_, "Content-Type",
                          DetectContentType(std::string_view(body_).substr(0, kSniffLen)));
    }
    if (have_length) {
        if (declared_length_ < 0) declared_length_ = declaredLength();
    } else if (allowed && final) {
        // A HEAD answer with nothing written gets no length, since 0 could differ from what GET
        // would report.
        if (!is_head_ || written_ > 0) {
            head_.append("Content-Length: ");
            head_.append(std::to_string(written_));
            head_.append("\r\n");
        }
    } else if (allowed && !is_head_) {
        if (version_ >= 11) {
            chunked_ = true;
            head_.append("Transfer-Encoding: chunked\r\n");
        } else {
            close_after_ = true;  // the end of the body is the end of the connection
        }
    }
    if (transport_.CloseAfterResponse()) close_after_ = true;
    if (close_after_) {
        // HTTP/1.1 needs the field only to announce a close, older versions only to announce
        // keeping the connection. A close already copied from the handler's fields is not
        // repeated.
        if (version_ >= 11 && !wire::HasToken(header_, "Connection", "close")) {
            head_.append("Connection: close\r\n");
        }
    } else if (version_ < 11) {
        head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
}

void ServerResponseWriter::Finish(bool fault) {
    if (hijacked_) return;
    if (fault) failed_ = true;
    if (failed_) {
        close_after_ = true;
        return;
    }
    if (status_ == 0) status_ = 200;
    bool send_body = !is_head_ && wire::BodyAllowed(status_) && !body_.empty();
    if (!committed_) {
        commitHead(true);
    } else {
        head_.clear();
        if (chunked_) {
            if (send_body) {
                wire::AppendHex(head_, body_.size());
                head_.append("\r\n");
            }
            tail_ = send_body ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        }
    }
    // With 10 bytes declared and 8 written, the client would take the start of the next response
    // for the missing 2.
    if (declared_length_ >= 0 && written_ != static_cast<uint64_t>(declared_length_) && !is_head_) {
        close_after_ = true;  // the client cannot tell where this response ends
    }
    send(send_body);
    head_.clear();
    body_.clear();
    tail_.clear();
}

std::unique_ptr<HijackedConnection> ServerResponseWriter::Hijack() {
    if (hijacked_ || failed_) return nullptr;
    // Bytes of a response already begun go out before the connection changes hands. An uncommitted
    // status or body is never sent once the takeover succeeds.
    if (committed_ && !body_.empty()) Flush();
    if (failed_) return nullptr;
    auto conn = transport_.TakeOver();
    // When the takeover yields nullptr the flag stays off, and the response can still be completed
    // normally.
    if (conn) hijacked_ = true;
    return conn;
}

}  // namespace platform::http
