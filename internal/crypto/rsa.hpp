#pragma once
// RSA keys of the anonymous vote: generation, the PKCS #1 PEM form, the raw
// private operation m^d mod n for blind signing (both schemes: the client
// pads before it blinds), the raw public test s^e mod n for raw votes and the
// RSASSA-PSS test for padded ones.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/crypto/crypto.hpp"
#include "platform/base/error.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace crypto {

inline constexpr platform::ErrorKind ErrNoPEMBlock{"failed to decode PEM block"};

class RSAPrivateKey {
  public:
    // A fresh key from the secure random source, public exponent 65537.
    static platform::Result<RSAPrivateKey> Generate(int bits);
    // The first PEM block of `pem` (whatever its type label), read as a PKCS #1
    // RSA private key. No block: ErrNoPEMBlock; otherwise the parser's error.
    static platform::Result<RSAPrivateKey> ParsePKCS1PEM(std::span<const std::uint8_t> pem);
    // ParsePKCS1PEM, answered from this thread's few most recently parsed keys
    // when one came from exactly these bytes: parsing costs several signatures.
    // The key must stay on the calling thread (OpenSSL does not promise that
    // one key serves several threads' operations at once). Failures are not
    // remembered.
    static platform::Result<RSAPrivateKey> CachedPKCS1PEM(std::span<const std::uint8_t> pem);

    // "-----BEGIN RSA PRIVATE KEY-----" text holding the PKCS #1 DER form.
    [[nodiscard]] platform::Result<std::string> PKCS1PEM() const;
    // The modulus n, unsigned big-endian without leading zero bytes.
    [[nodiscard]] const Bytes& Modulus() const;
    [[nodiscard]] std::int64_t PublicExponent() const;

    // m^d mod n for an unsigned big-endian m with 0 <= m < n (the caller checks
    // the range), without leading zero bytes. OpenSSL's protected private
    // operation: blinded, with the CRT and a check of the result.
    [[nodiscard]] platform::Result<Bytes> RawPrivate(std::span<const std::uint8_t> m) const;

  private:
    struct State;  // the OpenSSL key and its modulus, never changed once made
    explicit RSAPrivateKey(evp_pkey_st* key);
    std::shared_ptr<const State> state_;
};

// True when s < n and s^e mod n equals the unsigned big-endian number `h`
// (all three unsigned big-endian). A modulus of zero or an exponent below 1
// verifies nothing.
[[nodiscard]] bool VerifyRaw(std::span<const std::uint8_t> n, std::int64_t e,
                             std::span<const std::uint8_t> s, std::span<const std::uint8_t> h);

// RSASSA-PSS verification with SHA-384, MGF1-SHA-384 and a 48-byte salt of
// `s` (unsigned big-endian, below n) over `message`: the signature check of
// RFC 9474's RSABSSA-SHA384-PSS variants. Anything malformed verifies nothing.
[[nodiscard]] bool VerifyPSS384(std::span<const std::uint8_t> n, std::int64_t e,
                                std::span<const std::uint8_t> s,
                                std::span<const std::uint8_t> message);

// SHA-256 of the public key (n, e) in its DER SubjectPublicKeyInfo form, the
// bytes of `openssl pkey -pubout -outform DER`: what the ballot box names the
// issue key by.
[[nodiscard]] platform::Result<Digest> PublicKeyFingerprint(std::span<const std::uint8_t> n,
                                                            std::int64_t e);

}  // namespace crypto
