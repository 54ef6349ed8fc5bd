#pragma once
// The vote message digest, SHA-256 and the unsigned big-endian byte forms of
// the numbers that vote clients send.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Digest SHA256(std::span<const std::uint8_t> data);
[[nodiscard]] Digest SHA256(std::string_view data);

// SHA-256 over issue id and option id (each 8 bytes, big-endian two's
// complement) followed by the nonce, with no separator or length prefix.
[[nodiscard]] Digest VoteMessage(std::int64_t issue_id, std::int64_t option_id,
                                 std::span<const std::uint8_t> nonce);

// The 16 + L bytes that VoteMessage hashes: what the padded scheme signs.
[[nodiscard]] Bytes VoteMessageBytes(std::int64_t issue_id, std::int64_t option_id,
                                     std::span<const std::uint8_t> nonce);

// `n` bytes from the system's secure random source.
[[nodiscard]] platform::Result<Bytes> RandomBytes(std::size_t n);

// The bytes of an unsigned big-endian number without its leading zero bytes
// (zero is the empty span).
[[nodiscard]] std::span<const std::uint8_t> StripLeadingZeros(std::span<const std::uint8_t> num);

// Orders two unsigned big-endian numbers by value: <0, 0 or >0.
[[nodiscard]] int CompareUnsigned(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace crypto
