#include "internal/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace crypto {

namespace {

void putBigEndian(std::uint64_t v, std::uint8_t* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

// SHA-256 fetched once: EVP_sha256() makes every digest look the algorithm up
// again under a lock, a tenth of a token lookup's own time in the profile.
const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
}

}  // namespace

Digest SHA256(std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256(), nullptr) != 1) {
        // Only a broken OpenSSL installation fails here.
        throw std::runtime_error("SHA-256 unavailable");
    }
    return out;
}

Digest SHA256(std::string_view data) {
    return SHA256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes VoteMessageBytes(std::int64_t issue_id, std::int64_t option_id,
                       std::span<const std::uint8_t> nonce) {
    Bytes message(16 + nonce.size());
    putBigEndian(static_cast<std::uint64_t>(issue_id), message.data());
    putBigEndian(static_cast<std::uint64_t>(option_id), message.data() + 8);
    std::copy(nonce.begin(), nonce.end(), message.begin() + 16);
    return message;
}

Digest VoteMessage(std::int64_t issue_id, std::int64_t option_id,
                   std::span<const std::uint8_t> nonce) {
    std::uint8_t ids[16];
    putBigEndian(static_cast<std::uint64_t>(issue_id), ids);
    putBigEndian(static_cast<std::uint64_t>(option_id), ids + 8);

    // Streamed so that the nonce (of any length) is never copied.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest out{};
    unsigned int len = 0;
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, ids, sizeof ids) == 1 &&
                    EVP_DigestUpdate(ctx, nonce.data(), nonce.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 unavailable");
    return out;
}

platform::Result<Bytes> RandomBytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        ERR_clear_error();
        return platform::Error("crypto/rand: the secure random source failed");
    }
    return out;
}

std::span<const std::uint8_t> StripLeadingZeros(std::span<const std::uint8_t> num) {
    const auto* first =
        std::find_if(num.data(), num.data() + num.size(), [](std::uint8_t b) { return b != 0; });
    return num.subspan(static_cast<std::size_t>(first - num.data()));
}

int CompareUnsigned(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    a = StripLeadingZeros(a);
    b = StripLeadingZeros(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin());
    if (pa == a.end()) return 0;
    return *pa < *pb ? -1 : 1;
}

}  // namespace crypto
