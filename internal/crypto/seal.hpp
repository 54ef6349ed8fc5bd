#pragma once
// Sealing of stored secrets (the issues' private keys) with AES-256-GCM under
// a 32-byte key kept outside the database: a fresh 12-byte IV for every seal,
// and the owner's identity as associated data, so a sealed value copied onto
// another row does not open.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/crypto/crypto.hpp"
#include "platform/base/error.hpp"

namespace crypto {

// What a sealed value starts with; PEM text starts with "-----".
inline constexpr std::string_view kSealedPrefix = "sealed:aes-256-gcm:";

// True for a value that Seal made (by its prefix).
[[nodiscard]] bool IsSealed(std::span<const std::uint8_t> stored);

class SealKey {
  public:
    static constexpr std::size_t kBytes = 32;

    // Exactly 32 bytes.
    static platform::Result<SealKey> FromBytes(std::span<const std::uint8_t> key);
    // A file holding exactly the 32 key bytes.
    static platform::Result<SealKey> ReadFile(const std::string& path);
    SealKey(const SealKey&) = default;
    SealKey& operator=(const SealKey&) = default;
    ~SealKey();

    // prefix, IV (12 bytes), ciphertext, tag (16 bytes).
    [[nodiscard]] platform::Result<Bytes> Seal(std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated) const;
    // The plaintext; an error when the value is not sealed, damaged, or sealed
    // under another key or other associated data.
    [[nodiscard]] platform::Result<Bytes> Open(std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> associated) const;

  private:
    SealKey() = default;
    std::array<std::uint8_t, kBytes> key_{};
};

// The associated data of an issue's key: its id as 8 bytes, big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> IssueKeyAssociatedData(std::int64_t issue_id);

}  // namespace crypto
