#pragma once
// The text forms PostgreSQL uses on the wire for the types we read and write:
// array literals, bytea hex, timestamps. Decode reads one column's text;
// DecodeBinary one column's binary form (results asked for in binary).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace platform::pg {

// "{a,"b c",NULL}" -> {"a", "b c", nullopt}. One dimension only.
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view text);
// Every element double-quoted with '"' and '\' escaped, so no element is read as NULL.
std::string FormatArray(std::span<const std::string> elements);
// "\x0aff" -> {0x0a, 0xff}.
Result<std::vector<uint8_t>> ParseByteaHex(std::string_view text);
// "2026-05-09 12:40:14.123456+05:30", also 'T', "Z", ±hh, ±hh:mm:ss, no zone
// (taken as UTC), or a date alone. BC dates, infinities and instants outside
// Time's range are errors.
Result<Time> ParseTimestamp(std::string_view text);
// "2026-05-09T12:40:14.123456789+02:00" into `out` (at least 40 bytes); returns the length.
size_t FormatTimestamp(const Time& t, char* out);

Status Decode(std::string_view text, std::string& out);
Status Decode(std::string_view text, std::string_view& out);
Status Decode(std::string_view text, int64_t& out);
Status Decode(std::string_view text, int32_t& out);
Status Decode(std::string_view text, int16_t& out);
Status Decode(std::string_view text, bool& out);
Status Decode(std::string_view text, double& out);
Status Decode(std::string_view text, std::vector<uint8_t>& out);
Status Decode(std::string_view text, Time& out);
Status Decode(std::string_view text, std::vector<std::string>& out);
Status Decode(std::string_view text, std::vector<std::optional<std::string>>& out);

// The binary forms of the column types (OIDs) they accept: text types as
// they are, bytea as its bytes, smallint, integer and bigint big-endian into
// any integer they fit, boolean as one byte. Any other type is refused.
Status DecodeBinary(unsigned type, std::string_view bytes, std::string& out);
Status DecodeBinary(unsigned type, std::string_view bytes, std::string_view& out);
Status DecodeBinary(unsigned type, std::string_view bytes, int64_t& out);
Status DecodeBinary(unsigned type, std::string_view bytes, int32_t& out);
Status DecodeBinary(unsigned type, std::string_view bytes, int16_t& out);
Status DecodeBinary(unsigned type, std::string_view bytes, bool& out);
// Reuses the vector's room.
Status DecodeBinary(unsigned type, std::string_view bytes, std::vector<uint8_t>& out);

}  // namespace platform::pg
