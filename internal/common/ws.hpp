#pragma once
// The live tick WebSocket of both programs (GET /ws): one tick a second with
// the server's clock, and every JSON message of the client printed on
// standard output. It keeps no state beyond its connection.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/json/types.hpp"

namespace common {

// An incoming message; keys match without regard to case, others are ignored.
struct Message {
    std::string Type;
    std::string Timestamp;
    double Random = 0;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("type", &Message::Type),
                               json::Field("timestamp", &Message::Timestamp),
                               json::Field("random", &Message::Random));
    }
};

// The handler. Prints "Upgrade error: ...", one "{type timestamp number}"
// line per message (at most 20 a second per connection, then one "Dropped N
// messages ..." line), "Read error: ..." when reading ends and "Write error:
// ..." when a tick cannot be written. Messages beyond 64 KiB close the
// connection with 1009. The lines reach standard output through a bounded
// queue; what does not fit is dropped and counted (ws_lines_dropped).
void ws(platform::http::ResponseWriter& w, platform::http::Request& r);

// A client's text made fit for one line: control characters (below 0x20
// and 0x7f) escaped, at most kMaxPrintedField bytes, then "…".
constexpr size_t kMaxPrintedField = 1024;
std::string PrintableField(std::string_view text);

// "{ping 2026-05-09T12:40:14Z 0.5}", the texts made printable.
std::string FormatMessage(const Message& m);
// The shortest text that reads back as `x`, with an exponent ("1e+06",
// "1.5e-07") when the decimal exponent is below -4 or at least 6.
std::string FormatNumber(double x);
// {"timestamp":"<local time, RFC 3339, whole seconds>","type":"server_tick"}
// and a line feed.
std::string TickMessage(std::chrono::system_clock::time_point t);

}  // namespace common
