#include "platform/json/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::json {
namespace {

std::string encoded(std::span<const uint8_t> bytes) {
    // One guard character past the end: the encoder must stop exactly there.
    std::string out(Base64Length(bytes.size()) + 1, '#');
    char* end = EncodeBase64(out.data(), bytes);
    EXPECT_EQ(end, out.data() + Base64Length(bytes.size()));
    EXPECT_EQ(out.back(), '#');
    out.pop_back();
    return out;
}

std::string encoded(std::string_view text) {
    return encoded({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Six bits at a time off a bit stream: slow, and independent of the encoder's steps.
std::string bitwise(const std::vector<uint8_t>& bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const size_t bits = bytes.size() * 8;
    for (size_t at = 0; at < bits; at += 6) {
        unsigned v = 0;
        for (size_t b = at; b < at + 6; ++b)
            v = v << 1 | (b < bits ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0);
        out.push_back(alphabet[v]);
    }
    while (out.size() % 4) out.push_back('=');
    return out;
}

TEST(Base64, Rfc4648VectorsAndEveryLengthModThree) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Past the 8 bytes of the six-byte step, each remainder once.
        {"foobarfoo", "Zm9vYmFyZm9v"},
        {"foobarfoob", "Zm9vYmFyZm9vYg=="},
        {"foobarfooba", "Zm9vYmFyZm9vYmE="},
        {"foobarfoobar", "Zm9vYmFyZm9vYmFy"},
        {"\xfb\xff\xfe", "+//+"},
        {std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00", 8), "AAAAAAAAAAA="},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", "////////////"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encoded(c.in), c.want);
    }
}

TEST(Base64, AgreesWithABitwiseEncoderForEveryLengthAndByte) {
    // Lengths across several six-byte steps and both tails; the bytes walk all
    // 256 values at shifting offsets so every 12-bit pair shows up.
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 167 + n * 31);
        SCOPED_TRACE(n);
        EXPECT_EQ(encoded(bytes), bitwise(bytes));
    }
}

}  // namespace
}  // namespace platform::json
