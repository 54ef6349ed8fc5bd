#pragma once
// The padded scheme's two halves on the client, both done by OpenSSL:
// EMSA-PSS encoding (SHA-384, MGF1-SHA-384, 48-byte salt) of the message
// before it is blinded, and the RSASSA-PSS check of the finished signature.
#include <cstdint>
#include <memory>
#include <span>

#include "cmd/molvan-vote/vote.hpp"

struct evp_pkey_st;

namespace vote {

inline constexpr std::size_t kPSSSaltBytes = 48;

// The encoded message for the key's modulus, as many bytes as the modulus
// (a leading zero when its bit length is one more than a multiple of 8), with
// a fresh random salt.
[[nodiscard]] platform::Result<Bytes> EncodePSS(const PublicKey& key,
                                                std::span<const std::uint8_t> message);

// One public key made once, for checking many signatures on one thread.
class PSSVerifier {
  public:
    explicit PSSVerifier(const PublicKey& key);
    ~PSSVerifier();
    PSSVerifier(const PSSVerifier&) = delete;
    PSSVerifier& operator=(const PSSVerifier&) = delete;

    // `signature` (unsigned big-endian, below n) is the key's over `message`.
    [[nodiscard]] bool Verify(std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> message);

  private:
    evp_pkey_st* key_ = nullptr;
    Bytes n_;
    Bytes padded_;
};

}  // namespace vote
