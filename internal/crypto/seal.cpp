#include "internal/crypto/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace crypto {

namespace {

constexpr std::size_t kIVBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::span<const std::uint8_t> prefixBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kSealedPrefix.data()), kSealedPrefix.size()};
}

}  // namespace

bool IsSealed(std::span<const std::uint8_t> stored) {
    const auto prefix = prefixBytes();
    return stored.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), stored.begin());
}

std::array<std::uint8_t, 8> IssueKeyAssociatedData(std::int64_t issue_id) {
    std::array<std::uint8_t, 8> out{};
    auto v = static_cast<std::uint64_t>(issue_id);
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = v & 0xff;
    return out;
}

SealKey::~SealKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

platform::Result<SealKey> SealKey::FromBytes(std::span<const std::uint8_t> key) {
    if (key.size() != kBytes) {
        return platform::Error("seal key: must be exactly 32 bytes, not " +
                               std::to_string(key.size()));
    }
    SealKey out;
    std::copy(key.begin(), key.end(), out.key_.begin());
    return out;
}

platform::Result<SealKey> SealKey::ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::Error("seal key: cannot read " + path);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = FromBytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key) return key.error().Wrap(path);
    return key;
}

platform::Result<Bytes> SealKey::Seal(std::span<const std::uint8_t> plaintext,
                                      std::span<const std::uint8_t> associated) const {
    auto iv = RandomBytes(kIVBytes);
    if (!iv) return iv.error();
    const auto prefix = prefixBytes();
    Bytes out(prefix.size() + kIVBytes + plaintext.size() + kTagBytes);
    std::copy(prefix.begin(), prefix.end(), out.begin());
    std::copy(iv->begin(), iv->end(), out.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    std::uint8_t* body = out.data() + prefix.size() + kIVBytes;

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), iv->data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated.data(),
                          static_cast<int>(associated.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            body + plaintext.size()) == 1;
    if (!ok) return platform::Error("seal: AES-256-GCM failed");
    return out;
}

platform::Result<Bytes> SealKey::Open(std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated) const {
    const std::size_t head = kSealedPrefix.size() + kIVBytes;
    if (!IsSealed(sealed) || sealed.size() < head + kTagBytes) {
        return platform::Error("unseal: not a sealed value");
    }
    const std::uint8_t* iv = sealed.data() + kSealedPrefix.size();
    const auto body = sealed.subspan(head, sealed.size() - head - kTagBytes);
    Bytes tag(sealed.end() - static_cast<std::ptrdiff_t>(kTagBytes), sealed.end());
    Bytes plain(body.size());

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), iv) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated.data(),
                          static_cast<int>(associated.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(),
                          static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return platform::Error("unseal: wrong seal key, or the sealed value was changed");
    }
    return plain;
}

}  // namespace crypto
