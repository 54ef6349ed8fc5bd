// The vote arithmetic and password hashing on one core: the vote digest,
// signature verification, the raw private operation of blind signing, key
// generation and bcrypt at cost 12.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"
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
    // Signing belongs to the setup; the loop repeats only the check of this one signature against
    // the same digest.
    auto signature = *key().RawPrivate(digest);
    auto modulus = key().Modulus();
    for (auto _ : state) {
        bool ok = crypto::VerifyRaw(modulus, key().PublicExponent(), signature, digest);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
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
        data::password p;
        benchmark::DoNotOptimize(p.Set("correct horse battery staple"));
    }
}

}  // namespace

BENCHMARK(BM_VoteMessage);
BENCHMARK(BM_VerifyRaw);
BENCHMARK(BM_RawPrivate);
// The search for primes takes a varying number of tries, so single runs differ widely; three
// seconds of them steady the mean.
BENCHMARK(BM_GenerateKey)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Bcrypt)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
