#pragma once
// Small pieces of the HTTP/1.1 wire format shared by the server's parts:
// token lists in header fields and the text of status lines and fields.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http::wire {

[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
// Whether any value of `name` holds `token` in its comma-separated list.
[[nodiscard]] bool HasToken(const Header& h, std::string_view name, std::string_view token);
// A token of RFC 9110 (what a field name must be).
[[nodiscard]] bool ValidFieldName(std::string_view name);

// Appends "name: value\r\n", with line breaks in the value turned into spaces
// so that a value cannot smuggle fields of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);
void AppendStatusLine(std::string& out, unsigned version, int status);
void AppendHex(std::string& out, size_t n);
[[nodiscard]] bool BodyAllowed(int status);
// The server's own answer to a request it refuses; the connection closes.
[[nodiscard]] std::string PlainAnswer(int status);
// The Date field's value, formatted once per second per thread.
[[nodiscard]] std::string_view Date();

}  // namespace platform::http::wire
