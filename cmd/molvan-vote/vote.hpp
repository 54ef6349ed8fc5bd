#pragma once
// What a member's app does to vote without being traceable: fetch the issue's
// public key, blind the vote digest (raw) or the PSS-encoded vote message
// (the padded scheme), have the server sign it, unblind and check the
// signature, and cast the vote with no credential at all.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/scheme.hpp"
#include "platform/base/error.hpp"

namespace vote {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hexadecimal, two digits per byte.
[[nodiscard]] std::string Hex(std::span<const std::uint8_t> bytes);

// Issue id and option id (8 bytes each, big-endian) and the nonce: the vote
// message that the padded scheme signs.
[[nodiscard]] Bytes Message(std::int64_t issue_id, std::int64_t option_id,
                            std::span<const std::uint8_t> nonce);
// SHA-256 of the vote message: what the raw scheme signs.
[[nodiscard]] Bytes Digest(std::int64_t issue_id, std::int64_t option_id,
                           std::span<const std::uint8_t> nonce);

// The public key as the server publishes it: hexadecimal modulus, exponent
// and the scheme's name (empty or "raw" for raw).
struct PublicKey {
    Bytes N;  // big-endian
    std::int64_t E = 0;
    crypto::Scheme Scheme = crypto::Scheme::kRaw;
};
[[nodiscard]] platform::Result<PublicKey> ParsePublicKey(std::string_view hex_n, std::int64_t e,
                                                         std::string_view scheme = "");

// m' = m * r^e mod n for a fresh random r with 1 < r < n and gcd(r, n) = 1
// (or the given `r`, for known-answer tests); m must be invertible mod n.
struct Blinding {
    Bytes Blinded;  // m', big-endian
    Bytes R;        // kept by the client to unblind
};
[[nodiscard]] platform::Result<Blinding> Blind(const PublicKey& key,
                                               std::span<const std::uint8_t> m,
                                               std::span<const std::uint8_t> r = {});
// s = s' * r^-1 mod n, big-endian without leading zero bytes.
[[nodiscard]] platform::Result<Bytes> Unblind(const PublicKey& key,
                                              std::span<const std::uint8_t> blind_signature,
                                              std::span<const std::uint8_t> r);
// s < n and s^e mod n equals the digest.
[[nodiscard]] bool Verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> digest);

// What the key signs for a ballot, before blinding: the digest (raw) or the
// PSS-encoded message with a fresh salt.
[[nodiscard]] platform::Result<Bytes> Encode(const PublicKey& key, std::int64_t issue_id,
                                             std::int64_t option_id,
                                             std::span<const std::uint8_t> nonce);
// The signature is the key's on the ballot, in the key's scheme.
[[nodiscard]] bool VerifyBallot(const PublicKey& key, std::int64_t issue_id, std::int64_t option_id,
                                std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> signature);

// An answer of the server that was not the expected success.
struct ApiFailure : platform::ErrorDetail {
    long Status = 0;
    std::int64_t Code = 0;  // the error envelope's code, 0 when none
    std::string Message;    // the error envelope's message
};

// One HTTP conversation with the server's JSON API at `base_url`.
class Client {
  public:
    explicit Client(std::string base_url) : base_url_(std::move(base_url)) {}

    // Sends the token as a bearer token on the calls that need a member.
    void SetToken(std::string token) { token_ = std::move(token); }
    // Where each step is described; nothing is printed when unset.
    void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

    // Asks for an authentication token and keeps it.
    platform::Status SignIn(std::string_view email, std::string_view password);
    [[nodiscard]] platform::Result<PublicKey> FetchKey(std::int64_t issue_id) const;
    // The server's signature on the blinded value (spends the member's one request).
    [[nodiscard]] platform::Result<Bytes> RequestSignature(
        std::int64_t issue_id, std::span<const std::uint8_t> blinded) const;
    // Casts the vote without any Authorization header.
    platform::Status Cast(std::int64_t issue_id, std::int64_t option_id,
                          std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> signature) const;

    void Trace(const std::string& line) const {
        if (trace_) trace_(line);
    }

    struct Answer {
        long status = 0;
        std::string body;
    };
    // One request; a transport failure is an error, any status is an answer.
    [[nodiscard]] platform::Result<Answer> Send(std::string_view method, std::string_view path,
                                                std::string_view body, bool authorized) const;

  private:
    std::string base_url_;
    std::string token_;
    std::function<void(const std::string&)> trace_;
};

// A signature for (issue, option, nonce) that the server never saw unblinded.
struct Ballot {
    std::int64_t IssueID = 0;
    std::int64_t OptionID = 0;
    Bytes Nonce;
    Bytes Signature;
};

// Key, digest, blinding, the server's signature, unblinding and a local check.
[[nodiscard]] platform::Result<Ballot> Prepare(const Client& client, std::int64_t issue_id,
                                               std::int64_t option_id, Bytes nonce);

}  // namespace vote
