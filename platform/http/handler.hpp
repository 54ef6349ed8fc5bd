#pragma once
// The core vocabulary of the HTTP layer: headers, requests, response writers,
// handlers and middleware. Deliberately free of Asio/Beast so that every part
// of the program can include it cheaply.
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::http {

// Header fields in arrival/insertion order; names compare without regard to
// ASCII case.
class Header {
  public:
    using Field = std::pair<std::string, std::string>;

    // First value for `name`, or empty.
    [[nodiscard]] std::string_view Get(std::string_view name) const;
    [[nodiscard]] bool Has(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
    // Replaces every value of `name` with `value`.
    void Set(std::string_view name, std::string_view value);
    // Appends one more value of `name`.
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    void Clear() { fields_.clear(); }

    [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
    [[nodiscard]] bool Empty() const { return fields_.empty(); }

  private:
    std::vector<Field> fields_;
};

// Path parameters captured by the router, in route order.
class Params {
  public:
    [[nodiscard]] std::string_view Get(std::string_view name) const;
    void Add(std::string name, std::string value) {
        items_.emplace_back(std::move(name), std::move(value));
    }
    void Clear() { items_.clear(); }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Items() const {
        return items_;
    }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Where the server reads a request's body from as the handler asks for it.
class BodySource {
  public:
    // Appends the next body bytes to `out` (a few KiB or what is buffered);
    // false at the end of the body.
    virtual Result<bool> ReadSome(std::string& out) = 0;

  protected:
    ~BodySource() = default;
};

struct Request {
    std::string method;     // as sent, e.g. "GET"
    std::string target;     // request-target as received: path and query
    std::string path;       // the target's path, percent-decoded
    std::string raw_path;   // the target's path as received (still encoded)
    std::string raw_query;  // after '?', without it; empty when none
    unsigned version = 11;  // 10 or 11
    Header header;
    std::string host;         // the Host header (or authority of an absolute target)
    std::string remote_addr;  // peer as "ip:port", IPv6 as "[ip]:port"
    Params params;            // filled by the router
    // The pattern of the route that matched (e.g. "/v1/issues/:id"), set by
    // the router; it lives as long as the router. Empty when none matched.
    std::string_view route;

    // Reads the body until it ends or holds more than `limit` bytes (a body
    // nobody asks for is never held in memory); the view stays valid until
    // the next call. Errors: the connection failed or the body is malformed
    // or beyond the server's limit.
    [[nodiscard]] Result<std::string_view> ReadBody(size_t limit);
    // A body given in full (tests, in-process requests).
    void SetBody(std::string body) {
        body_ = std::move(body);
        body_source = nullptr;
    }
    // Set by the server; nullptr once the body is read.
    BodySource* body_source = nullptr;

    // Per-request values set by middleware (e.g. the authenticated user),
    // keyed by the address of a key object owned by the setter.
    void SetValue(const void* key, std::any value);
    [[nodiscard]] const std::any* Value(const void* key) const;

  private:
    std::string body_;
    std::vector<std::pair<const void*, std::any>> values_;
};

// A connection taken over from the HTTP server (for WebSocket). Its
// definition, with the socket, lives in "platform/http/hijack.hpp".
struct HijackedConnection;

}  // namespace platform::http

// Lets unique_ptr<HijackedConnection> be used where the type is incomplete
// (everywhere but beside the socket); defined in connection.cpp.
template <>
struct std::default_delete<platform::http::HijackedConnection> {
    void operator()(platform::http::HijackedConnection* c) const noexcept;
};

namespace platform::http {

class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;

    // Response header fields; changes after WriteHeader have no effect.
    virtual Header& Headers() = 0;
    // Sends the status line and headers. Later calls are ignored (1xx codes
    // excepted, which are sent as informational answers).
    virtual void WriteHeader(int status) = 0;
    // Writes body bytes, sending a 200 header first if none was sent.
    virtual Result<size_t> Write(std::string_view bytes) = 0;
    // Pushes buffered bytes to the client; false when not supported.
    virtual bool Flush() { return false; }
    // Takes the connection over; nullptr when not supported or not possible.
    virtual std::unique_ptr<HijackedConnection> Hijack() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace platform::http
