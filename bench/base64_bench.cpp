// Base64 of ballot signatures (256 bytes -> 344 characters), as the ballot box
// writes them: the encoder of platform/json against the one-character-per-lookup
// loop it replaced (the reference), and a whole page of ballots through the writer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/json/base64.hpp"
#include "platform/json/encode.hpp"

namespace bench {
namespace {

// Because 131 is odd and the length is 256, the bytes run through each value from 0 to 255 once:
// 7, 138, 13 and so on, modulo 256.
std::vector<uint8_t> signature() {
    std::vector<uint8_t> s(256);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 131 + 7);
    return s;
}

// Returns the position after the last character and writes no terminator; p needs room for 4
// characters per started group of 3 bytes. 256 bytes make 85 full groups (340 characters) and one
// padded group (4).
char* referenceBase64(char* p, std::span<const uint8_t> bytes) {
    static constexpr char abc[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Bytes 7, 138, 13 give 0x078A0D, whose 6-bit parts 1, 56, 40, 13 become "B4oN".
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        p[0] = abc[v >> 18];
        p[1] = abc[(v >> 12) & 63];
        p[2] = abc[(v >> 6) & 63];
        p[3] = abc[v & 63];
        p += 4;
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        // The second byte is read only if it exists, as it would otherwise lie past the span. A
        // single last byte 132 becomes "hA==".
        const uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        p[0] = abc[v >> 18];
        p[1] = abc[(v >> 12) & 63];
        p[2] = rest == 2 ? abc[(v >> 6) & 63] : '=';
        p[3] = '=';
        p += 4;
    }
    return p;
}

template <char* (*Encode)(char*, std::span<const uint8_t>)>
void BM_Signature(benchmark::State& state) {
    const auto sig = signature();
    std::string out(platform::json::Base64Length(sig.size()), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Encode(out.data(), sig));
        // Makes the stores into the buffer count as used, so the compiler can't drop them.
        benchmark::ClobberMemory();
    }
    // Counts the 256 input bytes, not the 344 characters written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sig.size()));
}
BENCHMARK(BM_Signature<platform::json::EncodeBase64>)->Name("base64_signature");
BENCHMARK(BM_Signature<referenceBase64>)->Name("base64_signature_reference");

struct Ballot {
    platform::json::Bytes Nonce, Signature;
    int64_t OptionID = 0;
    static constexpr auto JsonFields() {
        using platform::json::Field;
        return std::make_tuple(Field("option_id", &Ballot::OptionID),
                               Field("nonce", &Ballot::Nonce),
                               Field("signature", &Ballot::Signature));
    }
};

// 1,000 ballots a page, appended to a reused buffer as an answer would be.
void BM_BallotPage(benchmark::State& state) {
    const auto sig = signature();
    std::vector<Ballot> page(1000);
    for (auto& b : page) {
        b.Signature.assign(sig.begin(), sig.end());
        b.Nonce.assign(sig.begin(), sig.begin() + 32);
        b.OptionID = 1;
    }
    std::string out;
    for (auto _ : state) {
        // Keeps the capacity, so later pages don't pay for growing the string again.
        out.clear();
        benchmark::DoNotOptimize(platform::json::AppendEncoded(out, page));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_BallotPage)->Name("ballot_page_1000");

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
