#include "internal/crypto/rsa.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/blocking.hpp"

namespace crypto {

namespace {

using platform::Error;
using platform::Result;

struct BNFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// The text of OpenSSL's last error after `context`; empties the thread's queue
// so that a later operation does not report a stale cause.
Error opensslError(std::string_view context) {
    std::string message(context);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    return Error(std::move(message));
}

BN getParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return BN(bn);
}

Bytes toBytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

BN fromBytes(std::span<const std::uint8_t> b) {
    return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// PKCS #1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... };
// PKCS #8 wraps keys as SEQUENCE { INTEGER, SEQUENCE algorithm, ... }. OpenSSL's
// decoders unwrap the latter silently, so tell the two apart here.
bool looksLikePKCS1(const unsigned char* der, long len) {
    const unsigned char* p = der;
    const unsigned char* end = der + len;
    long body = 0;
    int tag = 0;
    int cls = 0;
    int info = ASN1_get_object(&p, &body, &tag, &cls, end - p);
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (info & V_ASN1_CONSTRUCTED) == 0) {
        return false;
    }
    info = ASN1_get_object(&p, &body, &tag, &cls, end - p);
    if ((info & 0x80) != 0 || tag != V_ASN1_INTEGER) return false;
    p += body;
    info = ASN1_get_object(&p, &body, &tag, &cls, end - p);
    return (info & 0x80) == 0 && tag == V_ASN1_INTEGER && cls == V_ASN1_UNIVERSAL;
}

}  // namespace

struct RSAPrivateKey::State {
    EVP_PKEY* key;
    Bytes n;

    explicit State(EVP_PKEY* k) : key(k) {
        if (const BN bn = getParam(key, OSSL_PKEY_PARAM_RSA_N)) n = toBytes(bn.get());
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { EVP_PKEY_free(key); }
};

RSAPrivateKey::RSAPrivateKey(EVP_PKEY* key) : state_(std::make_shared<const State>(key)) {}

Result<RSAPrivateKey> RSAPrivateKey::Generate(int bits) {
    // Up to seconds of one core: off the event loops.
    EVP_PKEY* key = platform::RunBlocking(
        [bits] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)); });
    if (key == nullptr) return opensslError("generate RSA key");
    return RSAPrivateKey(key);
}

Result<RSAPrivateKey> RSAPrivateKey::ParsePKCS1PEM(std::span<const std::uint8_t> pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return opensslError("parse private key");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    const int found = PEM_read_bio(bio, &name, &header, &der, &der_len);
    BIO_free(bio);
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (found != 1) {
        ERR_clear_error();
        OPENSSL_free(der);
        return ErrNoPEMBlock;
    }

    if (!looksLikePKCS1(der, der_len)) {
        ERR_clear_error();
        OPENSSL_free(der);
        return Error("invalid PKCS #1 RSA private key: not an RSAPrivateKey structure");
    }
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
    const unsigned char* p = der;
    size_t left = static_cast<size_t>(der_len);
    const bool ok =
        dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && key != nullptr;
    OSSL_DECODER_CTX_free(dctx);
    OPENSSL_free(der);
    if (!ok) {
        EVP_PKEY_free(key);
        return opensslError("invalid PKCS #1 RSA private key");
    }
    return RSAPrivateKey(key);
}

namespace {

// Keys are told apart by their whole PEM text, never by whoever stores them:
// the text decides which key signs. Per thread, so lookups take no lock and a
// key never serves two threads at once. All threads together hold at most
// kMaxCachedKeys; a thread that finds the budget spent replaces its own
// oldest key, or parses every time while it holds none.
constexpr std::size_t kThreadKeys = 4;
constexpr int kMaxCachedKeys = 256;
std::atomic<int> cached_keys{0};

struct CachedKey {
    Bytes pem;
    RSAPrivateKey key;
};

class ThreadKeys {
  public:
    ThreadKeys() = default;
    ThreadKeys(const ThreadKeys&) = delete;
    ThreadKeys& operator=(const ThreadKeys&) = delete;
    ~ThreadKeys() { cached_keys.fetch_sub(static_cast<int>(keys_.size())); }

    // Moves a hit to the front, so the back is always the least recently used.
    const RSAPrivateKey* find(std::span<const std::uint8_t> pem) {
        for (auto it = keys_.begin(); it != keys_.end(); ++it) {
            if (std::equal(it->pem.begin(), it->pem.end(), pem.begin(), pem.end())) {
                std::rotate(keys_.begin(), it, it + 1);
                return &keys_.front().key;
            }
        }
        return nullptr;
    }

    void add(std::span<const std::uint8_t> pem, const RSAPrivateKey& key) {
        if (keys_.size() < kThreadKeys && reserve()) {
            keys_.insert(keys_.begin(), CachedKey{Bytes(pem.begin(), pem.end()), key});
        } else if (!keys_.empty()) {
            keys_.back() = CachedKey{Bytes(pem.begin(), pem.end()), key};
            std::rotate(keys_.begin(), keys_.end() - 1, keys_.end());
        }
    }

  private:
    static bool reserve() {
        if (cached_keys.fetch_add(1) < kMaxCachedKeys) return true;
        cached_keys.fetch_sub(1);
        return false;
    }

    std::vector<CachedKey> keys_;
};

}  // namespace

Result<RSAPrivateKey> RSAPrivateKey::CachedPKCS1PEM(std::span<const std::uint8_t> pem) {
    thread_local ThreadKeys keys;
    if (const RSAPrivateKey* hit = keys.find(pem)) return *hit;
    auto parsed = ParsePKCS1PEM(pem);
    if (parsed) keys.add(pem, *parsed);
    return parsed;
}

Result<std::string> RSAPrivateKey::PKCS1PEM() const {
    OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(state_->key, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                           "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    const bool ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ectx);
    if (!ok) return opensslError("encode private key");
    std::string out(reinterpret_cast<const char*>(data), len);
    OPENSSL_free(data);
    return out;
}

const Bytes& RSAPrivateKey::Modulus() const { return state_->n; }

std::int64_t RSAPrivateKey::PublicExponent() const {
    const BN e = getParam(state_->key, OSSL_PKEY_PARAM_RSA_E);
    BN_ULONG w = e ? BN_get_word(e.get()) : 0;
    // Exponents beyond 63 bits do not occur in keys we make or accept.
    return w > static_cast<BN_ULONG>(INT64_MAX) ? 0 : static_cast<std::int64_t>(w);
}

Result<Bytes> RSAPrivateKey::RawPrivate(std::span<const std::uint8_t> m) const {
    const int size = EVP_PKEY_get_size(state_->key);
    m = StripLeadingZeros(m);
    if (size <= 0 || m.size() > static_cast<std::size_t>(size)) {
        return Error("rsa: input does not fit the modulus");
    }
    // The raw operation wants exactly the modulus length: pad on the left.
    Bytes in(static_cast<std::size_t>(size), 0);
    std::copy(m.begin(), m.end(), in.end() - static_cast<std::ptrdiff_t>(m.size()));

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, state_->key, nullptr);
    Bytes out(static_cast<std::size_t>(size));
    size_t out_len = out.size();
    // Milliseconds of CPU (the blind signature): off the event loops.
    const bool ok = platform::RunBlocking([&] {
        return ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
               EVP_PKEY_decrypt(ctx, out.data(), &out_len, in.data(), in.size()) == 1;
    });
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return opensslError("rsa: private operation");
    out.resize(out_len);
    const auto trimmed = StripLeadingZeros(out);
    return Bytes(trimmed.begin(), trimmed.end());
}

namespace {

struct MontFree {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};

// A public modulus prepared for verifying: its Montgomery form, which costs
// about as much to set up as the exponentiation itself.
struct PreparedModulus {
    Bytes n;
    BN bn_n;
    std::unique_ptr<BN_MONT_CTX, MontFree> mont;
};

// This thread's few most recently used moduli, each prepared once, with
// scratch numbers reused by every check: votes come in runs for a handful of
// open issues, and one thread may serve several in turn. Per thread, so no
// lock.
class VerifyScratch {
  public:
    static constexpr std::size_t kModuli = 4;
    BN bn_s{BN_new()}, bn_e{BN_new()}, result{BN_new()};
    Bytes out;
    BN_CTX* ctx = BN_CTX_new();

    VerifyScratch() = default;
    VerifyScratch(const VerifyScratch&) = delete;
    VerifyScratch& operator=(const VerifyScratch&) = delete;
    ~VerifyScratch() { BN_CTX_free(ctx); }

    // The prepared form of `modulus` (odd, no leading zeros), or null.
    const PreparedModulus* use(std::span<const std::uint8_t> modulus) {
        for (auto it = moduli_.begin(); it != moduli_.end(); ++it) {
            if (std::equal(it->n.begin(), it->n.end(), modulus.begin(), modulus.end())) {
                std::rotate(moduli_.begin(), it, it + 1);  // the back is the least recently used
                return &moduli_.front();
            }
        }
        PreparedModulus fresh{Bytes(modulus.begin(), modulus.end()), fromBytes(modulus),
                              std::unique_ptr<BN_MONT_CTX, MontFree>(BN_MONT_CTX_new())};
        if (!fresh.bn_n || !fresh.mont || ctx == nullptr ||
            BN_MONT_CTX_set(fresh.mont.get(), fresh.bn_n.get(), ctx) != 1) {
            return nullptr;
        }
        if (moduli_.size() == kModuli) moduli_.pop_back();
        moduli_.insert(moduli_.begin(), std::move(fresh));
        return &moduli_.front();
    }

  private:
    std::vector<PreparedModulus> moduli_;
};

}  // namespace

bool VerifyRaw(std::span<const std::uint8_t> n, std::int64_t e, std::span<const std::uint8_t> s,
               std::span<const std::uint8_t> h) {
    n = StripLeadingZeros(n);
    // Montgomery reduction needs an odd modulus; every RSA modulus is odd.
    if (e < 1 || n.empty() || (n.back() & 1) == 0 || CompareUnsigned(s, n) >= 0) return false;
    thread_local VerifyScratch scratch;
    const PreparedModulus* prepared = scratch.use(n);
    BIGNUM* result = scratch.result.get();
    const bool ok =
        prepared != nullptr && scratch.bn_s && scratch.bn_e && result &&
        BN_bin2bn(s.data(), static_cast<int>(s.size()), scratch.bn_s.get()) != nullptr &&
        BN_set_word(scratch.bn_e.get(), static_cast<BN_ULONG>(e)) == 1 &&
        BN_mod_exp_mont(result, scratch.bn_s.get(), scratch.bn_e.get(), prepared->bn_n.get(),
                        scratch.ctx, prepared->mont.get()) == 1;
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    // result < n, so it fits the modulus length.
    scratch.out.resize(n.size());
    const int len = BN_bn2bin(result, scratch.out.data());
    return CompareUnsigned(std::span(scratch.out.data(), static_cast<std::size_t>(len)), h) == 0;
}

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The public key (n, e); null for a modulus of zero or an exponent below 1.
PKey publicKey(std::span<const std::uint8_t> n, std::int64_t e) {
    const BN bn_n = fromBytes(StripLeadingZeros(n));
    const BN bn_e(BN_new());
    if (e < 1 || !bn_n || BN_is_zero(bn_n.get()) || !bn_e ||
        BN_set_word(bn_e.get(), static_cast<BN_ULONG>(e)) != 1) {
        return nullptr;
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    const bool made = build != nullptr && ctx != nullptr &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1 &&
                      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
                      EVP_PKEY_fromdata_init(ctx) == 1 &&
                      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    if (!made) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PKey(key);
}

// The last public key this thread verified with: votes come in runs for one
// issue, and building the key costs about a verification.
struct PSSScratch {
    Bytes n;
    std::int64_t e = 0;
    PKey key;
    Bytes padded;
    EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    PSSScratch() = default;
    PSSScratch(const PSSScratch&) = delete;
    PSSScratch& operator=(const PSSScratch&) = delete;
    ~PSSScratch() { EVP_MD_free(sha384); }

    EVP_PKEY* use(std::span<const std::uint8_t> modulus, std::int64_t exponent) {
        if (key && e == exponent && std::equal(n.begin(), n.end(), modulus.begin(), modulus.end()))
            return key.get();
        key = publicKey(modulus, exponent);
        n.assign(modulus.begin(), modulus.end());
        e = exponent;
        return key.get();
    }
};

constexpr int kPSSSaltBytes = 48;

}  // namespace

bool VerifyPSS384(std::span<const std::uint8_t> n, std::int64_t e, std::span<const std::uint8_t> s,
                  std::span<const std::uint8_t> message) {
    n = StripLeadingZeros(n);
    s = StripLeadingZeros(s);
    if (n.empty() || CompareUnsigned(s, n) >= 0) return false;
    thread_local PSSScratch scratch;
    EVP_PKEY* key = scratch.use(n, e);
    if (key == nullptr || scratch.sha384 == nullptr) {
        ERR_clear_error();
        return false;
    }
    // The signature as the modulus' length of bytes, as RSASSA-PSS reads it.
    scratch.padded.assign(n.size(), 0);
    std::copy(s.begin(), s.end(), scratch.padded.end() - static_cast<std::ptrdiff_t>(s.size()));

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok =
        ctx != nullptr &&
        EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA384", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, scratch.sha384) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPSSSaltBytes) == 1 &&
        EVP_DigestVerify(ctx, scratch.padded.data(), scratch.padded.size(), message.data(),
                         message.size()) == 1;
    EVP_MD_CTX_free(ctx);  // frees pctx too
    ERR_clear_error();     // a failed check leaves its reason queued
    return ok;
}

Result<Digest> PublicKeyFingerprint(std::span<const std::uint8_t> n, std::int64_t e) {
    const PKey key = publicKey(n, e);
    if (!key) return Error("rsa: unusable public key");
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) return opensslError("rsa: encode public key");
    const Digest digest = SHA256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return digest;
}

}  // namespace crypto
