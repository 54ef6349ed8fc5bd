#pragma once
// Test doubles for handlers and middleware: a ResponseWriter that records what
// was written, and a way to make requests without a server.
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

class ResponseRecorder : public ResponseWriter {
  public:
    Header& Headers() override { return headers_; }
    void WriteHeader(int status) override {
        if (wrote_header_) return;
        if (status >= 100 && status <= 199) return;  // informational, not the answer
        code_ = status;
        wrote_header_ = true;
        sent_headers_ = headers_;
    }
    Result<size_t> Write(std::string_view bytes) override {
        if (!wrote_header_) WriteHeader(200);
        body_.append(bytes);
        return bytes.size();
    }
    bool Flush() override {
        if (!wrote_header_) WriteHeader(200);
        flushed_ = true;
        return true;
    }

    // The status sent; 200 when the handler wrote nothing.
    [[nodiscard]] int Code() const { return code_; }
    [[nodiscard]] bool WroteHeader() const { return wrote_header_; }
    // The headers as they were when the status was sent (the live map when
    // nothing was sent yet): later changes do not reach a client either.
    [[nodiscard]] const Header& SentHeaders() const {
        return wrote_header_ ? sent_headers_ : headers_;
    }
    [[nodiscard]] const std::string& Body() const { return body_; }
    [[nodiscard]] bool Flushed() const { return flushed_; }

  private:
    Header headers_;
    Header sent_headers_;
    std::string body_;
    int code_ = 200;
    bool wrote_header_ = false;
    bool flushed_ = false;
};

// A request as a server would hand it to a handler. `target` is an origin-form
// path with optional query ("/a%20b?x=1") or an absolute URL
// ("http://host/path"). Host defaults to "example.com", the peer to
// "192.0.2.1:1234". Throws std::invalid_argument for a target that does not
// decode.
[[nodiscard]] Request NewRequest(std::string_view method, std::string_view target,
                                 std::string body = {});

}  // namespace platform::http
