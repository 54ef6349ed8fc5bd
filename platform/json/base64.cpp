#include "platform/json/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace platform::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: three bytes become two lookups
// and two 2-byte stores instead of four of each (8 KiB, stays in L1 while a
// ballot box is written).
constexpr auto kPairs = [] {
    std::array<char, 2 * 4096> t{};
    for (size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kAlphabet[v >> 6];
        t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}();

inline void putPair(char* out, uint32_t v) { std::memcpy(out, &kPairs[2 * v], 2); }

inline uint64_t loadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

char* EncodeBase64(char* out, std::span<const uint8_t> bytes) {
    const uint8_t* in = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    // Six bytes a step from one 8-byte load (the last two bytes are read, not used).
    for (; i + 8 <= n; i += 6) {
        const uint64_t v = loadBigEndian64(in + i);
        putPair(out, static_cast<uint32_t>(v >> 52));
        putPair(out + 2, static_cast<uint32_t>(v >> 40) & 4095);
        putPair(out + 4, static_cast<uint32_t>(v >> 28) & 4095);
        putPair(out + 6, static_cast<uint32_t>(v >> 16) & 4095);
        out += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        putPair(out, v >> 12);
        putPair(out + 2, v & 4095);
        out += 4;
    }
    if (const size_t rest = n - i; rest > 0) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        putPair(out, v >> 12);
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return out;
}

}  // namespace platform::json
