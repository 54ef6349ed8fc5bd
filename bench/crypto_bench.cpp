// The vote arithmetic and password hashing on one core: the vote digest,
// signature verification (raw and RSASSA-PSS), the raw private operation of
// blind signing, opening a sealed key, key generation and bcrypt at cost 12.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "cmd/molvan-vote/pss.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"
#include "internal/crypto/seal.hpp"
#include "internal/data/users.hpp"

namespace {

// The key is generated on the first call and then shared by both benchmarks that use it. They
// first call it before their timed loops, so the generation is not part of what they measure.
const crypto::RSAPrivateKey& key() {
    static const crypto::RSAPrivateKey k = *crypto::RSAPrivateKey::Generate(2048);
    return k;
}

// Fixed bytes, so each run digests the same message: 1, 8, 15 and so on up to 15 * 7 + 1 = 106,
// which still fits a byte.
std::array<uint8_t, 16> nonce() {
    std::array<uint8_t, 16> n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i * 7 + 1);
    return n;
}

void BM_VoteMessage(benchmark::State& state) {
    auto n = nonce();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::VoteMessage(42, 7, n));
}

void BM_VerifyRaw(benchmark::State& state) {
    auto digest = crypto::VoteMessage(42, 7, nonce());
    auto signature = *key().RawPrivate(digest);
    // The vote reads n and e from the issue's row, not from a private key.
    const auto& modulus = key().Modulus();
    const std::int64_t e = key().PublicExponent();
    for (auto _ : state) {
        bool ok = crypto::VerifyRaw(modulus, e, signature, digest);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
}

// The cast's check of a padded issue's vote (the client's encoding signed
// with the raw private operation, as a blind signature ends up).
void BM_VerifyPSS384(benchmark::State& state) {
    const auto n = nonce();
    const auto message = crypto::VoteMessageBytes(42, 7, n);
    const vote::PublicKey pub{key().Modulus(), key().PublicExponent(), crypto::Scheme::kPSS384};
    const auto signature = *key().RawPrivate(*vote::EncodePSS(pub, message));
    for (auto _ : state) {
        bool ok = crypto::VerifyPSS384(pub.N, pub.E, signature, message);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
}

// What a blind signature adds under -key-seal-file: opening the stored key.
void BM_OpenSealedKey(benchmark::State& state) {
    const auto pem = *key().PKCS1PEM();
    const crypto::Bytes seal_bytes(32, 3);
    const auto seal = *crypto::SealKey::FromBytes(seal_bytes);
    const auto aad = crypto::IssueKeyAssociatedData(42);
    const auto sealed = *seal.Seal(crypto::Bytes(pem.begin(), pem.end()), aad);
    for (auto _ : state) benchmark::DoNotOptimize(seal.Open(sealed, aad));
}

void BM_RawPrivate(benchmark::State& state) {
    auto digest = crypto::VoteMessage(42, 7, nonce());
    for (auto _ : state) benchmark::DoNotOptimize(key().RawPrivate(digest));
}

void BM_GenerateKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crypto::RSAPrivateKey::Generate(2048));
}

void BM_Bcrypt(benchmark::State& state) {
    for (auto _ : state) {
        data::PasswordHash p;
        benchmark::DoNotOptimize(p.Set("correct horse battery staple"));
    }
}

}  // namespace

BENCHMARK(BM_VoteMessage);
BENCHMARK(BM_VerifyRaw);
BENCHMARK(BM_VerifyPSS384);
BENCHMARK(BM_OpenSealedKey);
BENCHMARK(BM_RawPrivate);
BENCHMARK(BM_GenerateKey)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Bcrypt)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
