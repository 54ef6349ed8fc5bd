#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/rsa.hpp"
#include "internal/crypto/seal.hpp"

namespace {

using crypto::Bytes;

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <class B>
std::string toHex(const B& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VoteMessage, DigestOfIdsAndNonce) {
    struct Case {
        int64_t issue, option;
        std::string nonce_hex;
        std::string message_hex;  // the bytes that are hashed
    };
    const std::vector<Case> cases = {
        {1, 2, "", "00000000000000010000000000000002"},
        {1, 2, "00ff", "0000000000000001000000000000000200ff"},
        {-1, 0, "", "ffffffffffffffff0000000000000000"},
        {0x0102030405060708, INT64_MAX, "61", "01020304050607087fffffffffffffff61"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_hex);
        const Bytes nonce = fromHex(c.nonce_hex);
        EXPECT_EQ(toHex(crypto::VoteMessage(c.issue, c.option, nonce)),
                  toHex(crypto::SHA256(fromHex(c.message_hex))));
    }
    EXPECT_EQ(toHex(crypto::VoteMessage(1, 2, {})),
              "8c7654ecfd7b0b623b803e2f4e02ad1cc84278efdfcd7c4c9208edd81f17e115");
    EXPECT_EQ(toHex(crypto::SHA256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Numbers, CompareAndStrip) {
    struct Case {
        std::string a, b;
        int order;
    };
    const std::vector<Case> cases = {
        {"", "", 0},       {"00", "", 0},        {"0001", "01", 0}, {"02", "01", 1},
        {"0100", "ff", 1}, {"00ff", "0100", -1}, {"", "01", -1},    {"abcd", "abce", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const int got = crypto::CompareUnsigned(fromHex(c.a), fromHex(c.b));
        EXPECT_EQ((got > 0) - (got < 0), c.order);
    }
    const Bytes padded = fromHex("000012");
    EXPECT_EQ(toHex(crypto::StripLeadingZeros(padded)), "12");
    EXPECT_TRUE(crypto::StripLeadingZeros(fromHex("0000")).empty());
}

TEST(Random, BytesDiffer) {
    auto a = crypto::RandomBytes(16);
    auto b = crypto::RandomBytes(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_NE(*a, *b);
}

struct BNFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
BN bn(const Bytes& b) { return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bytes bytes(const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

class RSA : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto key = crypto::RSAPrivateKey::Generate(2048);
        ASSERT_TRUE(key) << key.error().Message();
        auto pem = key->PKCS1PEM();
        ASSERT_TRUE(pem) << pem.error().Message();
        pem_ = new std::string(*pem);
        key_ = new crypto::RSAPrivateKey(*key);
    }
    static void TearDownTestSuite() {
        delete key_;
        delete pem_;
    }
    // d, read independently of the code under test, from the PEM text.
    static BN privateExponent() {
        BIO* bio = BIO_new_mem_buf(pem_->data(), static_cast<int>(pem_->size()));
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
        EVP_PKEY_free(pkey);
        return BN(d);
    }
    static crypto::RSAPrivateKey* key_;
    static std::string* pem_;
};
crypto::RSAPrivateKey* RSA::key_ = nullptr;
std::string* RSA::pem_ = nullptr;

TEST_F(RSA, KeyShapeAndPEMRoundTrip) {
    EXPECT_EQ(key_->Modulus().size(), 256u);
    EXPECT_NE(key_->Modulus()[0], 0);
    EXPECT_EQ(key_->PublicExponent(), 65537);
    EXPECT_EQ(pem_->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    // The block's label is not read, and text before the block is skipped.
    std::string relabelled = "leading text\n" + *pem_;
    for (auto [from, to] : {std::pair{"BEGIN RSA PRIVATE KEY", "BEGIN SOMETHING ELSE"},
                            std::pair{"END RSA PRIVATE KEY", "END SOMETHING ELSE"}}) {
        relabelled.replace(relabelled.find(from), std::string_view(from).size(), to);
    }
    for (const std::string& text : {*pem_, relabelled}) {
        auto parsed = crypto::RSAPrivateKey::ParsePKCS1PEM(bytesOf(text));
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(parsed->Modulus(), key_->Modulus());
        EXPECT_EQ(parsed->PublicExponent(), 65537);
    }
}

TEST_F(RSA, ParseRefusesWhatIsNotAPKCS1Key) {
    auto none = crypto::RSAPrivateKey::ParsePKCS1PEM(bytesOf("no pem here"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(crypto::ErrNoPEMBlock));
    EXPECT_EQ(none.error().Message(), "failed to decode PEM block");
    EXPECT_FALSE(crypto::RSAPrivateKey::ParsePKCS1PEM({}));

    // PKCS #8 and garbage inside a well-formed block are parser errors.
    BIO* bio = BIO_new_mem_buf(pem_->data(), static_cast<int>(pem_->size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(out, &data);
    const std::string pkcs8(data, static_cast<size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(pkey);
    ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    for (const std::string& text :
         {pkcs8, std::string("-----BEGIN RSA PRIVATE KEY-----\nAAECAwQ=\n-----END RSA PRIVATE "
                             "KEY-----\n")}) {
        auto parsed = crypto::RSAPrivateKey::ParsePKCS1PEM(bytesOf(text));
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().Is(crypto::ErrNoPEMBlock)) << parsed.error().Message();
    }
}

TEST_F(RSA, RawPrivateIsExactlyMToTheDModN) {
    const Bytes n = key_->Modulus();
    const BN d = privateExponent();
    ASSERT_TRUE(d);
    BN n_minus_1(BN_dup(bn(n).get()));
    BN_sub_word(n_minus_1.get(), 1);
    auto random = crypto::RandomBytes(200);
    ASSERT_TRUE(random);

    const std::vector<Bytes> inputs = {fromHex("01"), fromHex("000002"), *random,
                                       bytes(n_minus_1.get())};
    BN_CTX* ctx = BN_CTX_new();
    for (const Bytes& m : inputs) {
        SCOPED_TRACE(toHex(m).substr(0, 16));
        auto got = key_->RawPrivate(m);
        ASSERT_TRUE(got) << got.error().Message();
        BN want(BN_new());
        BN_mod_exp(want.get(), bn(m).get(), d.get(), bn(n).get(), ctx);
        EXPECT_EQ(toHex(*got), toHex(bytes(want.get())));
    }
    BN_CTX_free(ctx);
    EXPECT_EQ(toHex(*key_->RawPrivate(fromHex("01"))), "01");
    EXPECT_FALSE(key_->RawPrivate(n));  // not below n
}

// The vote client's side, written apart from the code under test: blind H with
// a random r coprime to n, have the server sign, unblind, then verify.
TEST_F(RSA, BlindSignUnblindVerify) {
    const Bytes n = key_->Modulus();
    const int64_t e = key_->PublicExponent();
    const Bytes nonce = bytesOf("client nonce");
    const auto h = crypto::VoteMessage(7, 42, nonce);

    BN_CTX* ctx = BN_CTX_new();
    const BN bn_n = bn(n);
    BN bn_e(BN_new());
    BN_set_word(bn_e.get(), static_cast<BN_ULONG>(e));
    BN r(BN_new()), gcd(BN_new()), r_inv(BN_new()), blinded(BN_new()), s(BN_new());
    do {
        BN_rand_range(r.get(), bn_n.get());
        BN_gcd(gcd.get(), r.get(), bn_n.get(), ctx);
    } while (BN_cmp(r.get(), BN_value_one()) <= 0 || !BN_is_one(gcd.get()));
    BN_mod_inverse(r_inv.get(), r.get(), bn_n.get(), ctx);
    BN_mod_exp(blinded.get(), r.get(), bn_e.get(), bn_n.get(), ctx);
    BN_mod_mul(blinded.get(), blinded.get(), bn(Bytes(h.begin(), h.end())).get(), bn_n.get(), ctx);

    auto signed_blind = key_->RawPrivate(bytes(blinded.get()));
    ASSERT_TRUE(signed_blind) << signed_blind.error().Message();
    BN_mod_mul(s.get(), bn(*signed_blind).get(), r_inv.get(), bn_n.get(), ctx);
    const Bytes sig = bytes(s.get());

    EXPECT_TRUE(crypto::VerifyRaw(n, e, sig, h));
    Bytes padded = sig;
    padded.insert(padded.begin(), 0);
    EXPECT_TRUE(crypto::VerifyRaw(n, e, padded, h));
    EXPECT_FALSE(crypto::VerifyRaw(n, e, sig, crypto::VoteMessage(7, 42, bytesOf("other"))));
    EXPECT_FALSE(crypto::VerifyRaw(n, e, sig, crypto::VoteMessage(7, 43, nonce)));

    // s + n has the same residue but is not below n.
    BN s_plus_n(BN_new());
    BN_add(s_plus_n.get(), s.get(), bn_n.get());
    EXPECT_FALSE(crypto::VerifyRaw(n, e, bytes(s_plus_n.get()), h));
    EXPECT_FALSE(crypto::VerifyRaw(n, e, n, h));
    EXPECT_FALSE(crypto::VerifyRaw({}, e, sig, h));
    // Alternating moduli: the per-thread Montgomery form must follow the key.
    auto other = crypto::RSAPrivateKey::Generate(1024);
    ASSERT_TRUE(other);
    EXPECT_FALSE(
        crypto::VerifyRaw(other->Modulus(), e, crypto::StripLeadingZeros(sig).subspan(128), h));
    EXPECT_TRUE(crypto::VerifyRaw(n, e, sig, h));
    Bytes even = n;
    even.back() &= 0xfe;
    EXPECT_FALSE(crypto::VerifyRaw(even, e, sig, h));
    EXPECT_FALSE(crypto::VerifyRaw(n, 0, sig, h));
    BN_CTX_free(ctx);
}

// Votes for more open issues than one thread keeps prepared moduli for, in
// turn: each check must use its own key's form, evicted ones made anew.
TEST(VerifyRaw, FollowsEachKeyWhenKeysAlternate) {
    struct Signed {
        crypto::RSAPrivateKey key;
        crypto::Digest h;
        Bytes sig;
    };
    std::vector<Signed> keys;
    for (int i = 0; i < 6; ++i) {
        auto key = crypto::RSAPrivateKey::Generate(1024);
        ASSERT_TRUE(key) << key.error().Message();
        const crypto::Digest h = crypto::VoteMessage(i, 1, bytesOf("nonce"));
        auto sig = key->RawPrivate(h);
        ASSERT_TRUE(sig) << sig.error().Message();
        keys.push_back({*key, h, *sig});
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(i));
            const Signed& k = keys[i];
            const Signed& next = keys[(i + 1) % keys.size()];
            EXPECT_TRUE(crypto::VerifyRaw(k.key.Modulus(), 65537, k.sig, k.h));
            EXPECT_FALSE(crypto::VerifyRaw(next.key.Modulus(), 65537, k.sig, k.h));
            EXPECT_FALSE(crypto::VerifyRaw(k.key.Modulus(), 65537, k.sig, next.h));
        }
    }
}

// More keys than one thread keeps, so that lookups also meet evicted keys.
class CachedKey : public ::testing::Test {
  protected:
    static constexpr int kKeys = 6;
    static void SetUpTestSuite() {
        for (int i = 0; i < kKeys; ++i) {
            auto key = crypto::RSAPrivateKey::Generate(1024);
            ASSERT_TRUE(key);
            const std::string pem = *key->PKCS1PEM();
            keys_.push_back({*key, Bytes(pem.begin(), pem.end())});
        }
    }
    static void TearDownTestSuite() { keys_.clear(); }

    struct Key {
        crypto::RSAPrivateKey key;
        Bytes pem;
    };
    static std::vector<Key> keys_;
};
std::vector<CachedKey::Key> CachedKey::keys_;

TEST_F(CachedKey, TheBytesDecideTheKey) {
    const Bytes m = {2};  // 2^d differs for every key
    for (int i : {0, 1, 0, 2, 3, 4, 5, 0, 5, 1, 1}) {
        SCOPED_TRACE(i);
        auto got = crypto::RSAPrivateKey::CachedPKCS1PEM(keys_[i].pem);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Modulus(), keys_[i].key.Modulus());
        EXPECT_EQ(*got->RawPrivate(m), *keys_[i].key.RawPrivate(m));
    }
    // One byte more is other text: parsed on its own, yet the same key.
    Bytes longer = keys_[0].pem;
    longer.push_back('\n');
    EXPECT_EQ(crypto::RSAPrivateKey::CachedPKCS1PEM(longer)->Modulus(), keys_[0].key.Modulus());
    // A failure is not kept: the text is refused every time.
    for (int round = 0; round < 2; ++round) {
        auto broken = crypto::RSAPrivateKey::CachedPKCS1PEM(bytesOf("not pem"));
        ASSERT_FALSE(broken);
        EXPECT_TRUE(broken.error().Is(crypto::ErrNoPEMBlock));
    }
}

TEST_F(CachedKey, ManyThreadsAgreeWithUncachedKeys) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 24;
    std::vector<Bytes> messages;
    std::vector<Bytes> want;  // [key * kThreads + message]
    for (int t = 0; t < kThreads; ++t) messages.push_back(*crypto::RandomBytes(100));
    for (const Key& k : keys_) {
        for (const Bytes& m : messages) want.push_back(*k.key.RawPrivate(m));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Threads walk the keys at different strides: every key is in
                // use by several threads at once.
                const int k = (t + r * (1 + t % 3)) % kKeys;
                auto key = crypto::RSAPrivateKey::CachedPKCS1PEM(keys_[k].pem);
                ASSERT_TRUE(key);
                auto sig = key->RawPrivate(messages[t]);
                ASSERT_TRUE(sig);
                EXPECT_EQ(*sig, want[k * kThreads + t]) << "thread " << t << " key " << k;
            }
        });
    }
    for (auto& th : threads) th.join();
}

// Against `openssl pkey -pubout -outform DER | sha256sum` of two keys made by
// the openssl command; leading zero bytes of n change nothing.
TEST(PublicKeyFingerprint, IsTheDigestOfTheDERPublicKey) {
    struct Case {
        std::string_view n;
        std::int64_t e;
        std::string_view want;
    };
    const Case cases[] = {
        {"abe172b3e629c8dd8921992061c34f6d0ec9c31ed4fc507c842828a7055528bb6be58bcf7870a910158f1fa9"
         "742f8d758711091425277e4fa3f3cd54bc3be85623dc87750b8d0a1a5e91964f8ddb32c6068d39c0f43dacd5"
         "c681dcf8227a70454cb1a670d83b3ef4d590eff40dd9852b3d715dc294f1f2a76739b9ea8857af9b",
         65537, "fb2fe3b8f06fb3a2bf8161f8df9e02b545db2452c6f23d09dae64d87493a9c26"},
        {"00a917d1671133e5b76db5d3ad0a6344849457f85e89b3cbb8961e6286898cf37e56f5c4139f0be203e7356"
         "f2b05507f27842990f4c1b66bd8b6e8aed092685839",
         3, "bdc437db9f8242beb81a3a5e74e0ed6208de1e0a50a85a7334e7fa2b9981eccf"},
    };
    for (const Case& c : cases) {
        auto got = crypto::PublicKeyFingerprint(fromHex(c.n), c.e);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(toHex(*got), c.want);
    }
    EXPECT_FALSE(crypto::PublicKeyFingerprint(fromHex("abcd"), 0));
    EXPECT_FALSE(crypto::PublicKeyFingerprint({}, 65537));
}

}  // namespace

namespace {

TEST(SealKey, OpensOnlyWithItsKeyAndAssociatedData) {
    const Bytes key_bytes(32, 7), other_bytes(32, 8);
    auto key = crypto::SealKey::FromBytes(key_bytes);
    auto other = crypto::SealKey::FromBytes(other_bytes);
    ASSERT_TRUE(key && other);
    const Bytes secret = bytesOf("-----BEGIN RSA PRIVATE KEY-----\nsecret\n");
    const auto aad = crypto::IssueKeyAssociatedData(41);
    EXPECT_EQ(toHex(aad), "0000000000000029");

    auto sealed = key->Seal(secret, aad);
    auto again = key->Seal(secret, aad);
    ASSERT_TRUE(sealed && again);
    EXPECT_TRUE(crypto::IsSealed(*sealed));
    EXPECT_FALSE(crypto::IsSealed(secret));
    EXPECT_NE(*sealed, *again);  // a fresh IV each time
    EXPECT_EQ(sealed->size(), crypto::kSealedPrefix.size() + 12 + secret.size() + 16);
    EXPECT_EQ(toHex(*key->Open(*sealed, aad)), toHex(secret));

    Bytes flipped = *sealed;
    flipped[crypto::kSealedPrefix.size() + 14] ^= 1;
    struct Case {
        const char* what;
        const crypto::SealKey& key;
        Bytes value;
        std::array<std::uint8_t, 8> aad;
    } cases[] = {
        {"another key", *other, *sealed, aad},
        {"another issue", *key, *sealed, crypto::IssueKeyAssociatedData(42)},
        {"a changed byte", *key, flipped, aad},
        {"cut short", *key, Bytes(sealed->begin(), sealed->begin() + 30), aad},
        {"not sealed", *key, secret, aad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.key.Open(c.value, c.aad));
    }
    for (std::size_t n : {0, 31, 33, 64}) {
        EXPECT_FALSE(crypto::SealKey::FromBytes(Bytes(n, 1))) << n;
    }
    EXPECT_FALSE(crypto::SealKey::ReadFile("/nonexistent/seal.key"));
}

}  // namespace
