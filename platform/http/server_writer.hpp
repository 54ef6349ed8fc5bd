#pragma once
// The response writer of a server connection: turns the handler's status,
// fields and body into HTTP/1.x framing (Content-Length when the whole body
// is known at the end, chunked or close-delimited when it streams) and hands
// the bytes to its transport.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

// What the writer needs of its connection.
class ResponseTransport {
  public:
    // Sends all of `parts` in order; false when the connection failed (it is
    // then closed). May suspend the calling coroutine while the client reads.
    virtual bool Send(std::span<const std::string_view> parts) = 0;
    // Hands the connection to the handler; nullptr when not possible.
    virtual std::unique_ptr<HijackedConnection> TakeOver() = 0;
    // Whether the connection must close after this response (shutdown, or a
    // request body that will not be read to its end).
    [[nodiscard]] virtual bool CloseAfterResponse() const = 0;

  protected:
    ~ResponseTransport() = default;
};

class ServerResponseWriter final : public ResponseWriter {
  public:
    explicit ServerResponseWriter(ResponseTransport& transport) : transport_(transport) {}

    // Starts the response to `req` (its version, method and Connection wish).
    void Begin(const Request& req);
    // Completes the response after the handler returned; `fault`: it threw,
    // and the connection closes without anything more sent.
    void Finish(bool fault);
    [[nodiscard]] bool Committed() const { return committed_; }
    [[nodiscard]] bool Hijacked() const { return hijacked_; }
    // After Finish: whether the connection may serve another request.
    [[nodiscard]] bool KeepAlive() const { return !failed_ && !close_after_ && !hijacked_; }

    Header& Headers() override { return header_; }
    void WriteHeader(int status) override;
    Result<size_t> Write(std::string_view bytes) override;
    bool Flush() override;
    std::unique_ptr<HijackedConnection> Hijack() override;

  private:
    void commitHead(bool final);
    // Sends head_, body_ (when `with_body`) and tail_; marks failure.
    void send(bool with_body);
    int64_t declaredLength() const;

    ResponseTransport& transport_;
    Header header_;
    std::string head_;  // status line and fields, or chunk framing
    std::string body_;  // buffered body bytes
    std::string tail_;  // chunk end
    unsigned version_ = 11;
    int status_ = 0;
    bool committed_ = false;
    bool chunked_ = false;
    bool hijacked_ = false;
    bool failed_ = false;
    bool close_after_ = false;
    bool is_head_ = false;
    int64_t declared_length_ = -1;
    uint64_t written_ = 0;
};

}  // namespace platform::http
