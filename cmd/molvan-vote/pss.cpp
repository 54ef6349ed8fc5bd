/*
 * Turns a modulus and exponent into an OpenSSL key and uses it for both ends of a padded vote:
 * encoding the message before blinding, and checking the finished signature. EncodePSS builds a
 * key for a single call, while PSSVerifier keeps one, plus a scratch buffer, for many checks. The
 * buffer is rewritten by each check that reaches OpenSSL, so a verifier must not be shared between
 * threads.
 */
#include "cmd/molvan-vote/pss.hpp"

// OpenSSL 3 offers EMSA-PSS encoding without the private key only through
// its RSA-level calls, which it marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>

#include "cmd/molvan-vote/bignum.hpp"

namespace vote {

namespace {

// Returns a key the caller must free, or null when the numbers are unusable. Zero moduli and
// exponents below 1 are refused before OpenSSL sees them.
EVP_PKEY* publicKey(const PublicKey& key) {
    BN n = fromBytes(key.N), e = newBN();
    if (!n || !e || BN_is_zero(n.get()) || key.E < 1 ||
        BN_set_word(e.get(), static_cast<BN_ULONG>(key.E)) != 1) {
        return nullptr;
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* out = nullptr;
    // The chain stops at its first failure and leaves later pointers null. OpenSSL's free
    // functions accept null, so the one clean-up below serves every outcome.
    const bool made = build != nullptr && ctx != nullptr &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
                      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
                      EVP_PKEY_fromdata_init(ctx) == 1 &&
                      EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    if (!made) {
        EVP_PKEY_free(out);
        ERR_clear_error();
        return nullptr;
    }
    return out;
}

}  // namespace

platform::Result<Bytes> EncodePSS(const PublicKey& key, std::span<const std::uint8_t> message) {
    EVP_PKEY* pkey = publicKey(key);
    if (pkey == nullptr) return platform::Error("vote: unusable public key");
    // get1 takes a reference of its own, which is why both `rsa` and `pkey` are freed.
    RSA* rsa = EVP_PKEY_get1_RSA(pkey);
    Bytes hash(SHA384_DIGEST_LENGTH);
    // The size is the modulus's in whole bytes, 256 for a 2048-bit key.
    Bytes encoded(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
    const bool ok =
        rsa != nullptr && SHA384(message.data(), message.size(), hash.data()) != nullptr &&
        RSA_padding_add_PKCS1_PSS_mgf1(rsa, encoded.data(), hash.data(), EVP_sha384(), EVP_sha384(),
                                       static_cast<int>(kPSSSaltBytes)) == 1;
    RSA_free(rsa);
    EVP_PKEY_free(pkey);
    if (!ok) {
        ERR_clear_error();
        return platform::Error("vote: PSS encoding failed (modulus too small?)");
    }
    return encoded;
}

// Leading zeros are dropped so that n_.size() is the true modulus length, on which the comparison
// and padding in Verify depend.
PSSVerifier::PSSVerifier(const PublicKey& key) : key_(publicKey(key)), n_(key.N) {
    const auto first = std::find_if(n_.begin(), n_.end(), [](std::uint8_t b) { return b != 0; });
    n_.erase(n_.begin(), first);
}

PSSVerifier::~PSSVerifier() { EVP_PKEY_free(key_); }

bool PSSVerifier::Verify(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> message) {
    if (key_ == nullptr) return false;
    const auto first =
        std::find_if(signature.begin(), signature.end(), [](std::uint8_t b) { return b != 0; });
    signature = signature.subspan(static_cast<std::size_t>(first - signature.begin()));
    // Below n, then as many bytes as the modulus.
    if (signature.size() > n_.size() ||
        (signature.size() == n_.size() &&
         !std::lexicographical_compare(signature.begin(), signature.end(), n_.begin(), n_.end()))) {
        return false;
    }
    // OpenSSL expects exactly the modulus's length: with 256 bytes, a signature stripped to 254
    // gets two zeros in front.
    padded_.assign(n_.size(), 0);
    std::copy(signature.begin(), signature.end(),
              padded_.end() - static_cast<std::ptrdiff_t>(signature.size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set by the call below and owned by `ctx`, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok =
        ctx != nullptr &&
        EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA384", nullptr, nullptr, key_, nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA384", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kPSSSaltBytes)) == 1 &&
        EVP_DigestVerify(ctx, padded_.data(), padded_.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // A signature that fails leaves entries in the thread's error queue, which must not be taken
    // for a later call's.
    ERR_clear_error();
    return ok;
}

}  // namespace vote
