#pragma once
// Standard padded base64 (RFC 4648, section 4) written into a caller's buffer.
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::json {

// Characters that EncodeBase64 writes for `n` bytes.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Writes Base64Length(bytes.size()) characters at `out`; returns the end.
char* EncodeBase64(char* out, std::span<const uint8_t> bytes);

}  // namespace platform::json
