#include "cmd/molvan-vote/vote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"

namespace {

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

TEST(Digest, MatchesTheServersVoteMessage) {
    EXPECT_EQ(hex(vote::Digest(1, 2, {})),
              "8c7654ecfd7b0b623b803e2f4e02ad1cc84278efdfcd7c4c9208edd81f17e115");
    const vote::Bytes nonce{0, 1, 2, 0xff};
    struct Case {
        std::int64_t issue, option;
    };
    for (auto c : {Case{7, 9}, Case{-1, INT64_MAX}, Case{INT64_MIN, 0}}) {
        SCOPED_TRACE(std::to_string(c.issue) + "/" + std::to_string(c.option));
        const auto server = crypto::VoteMessage(c.issue, c.option, nonce);
        EXPECT_EQ(hex(vote::Digest(c.issue, c.option, nonce)), hex(server));
    }
}

TEST(ParsePublicKey, RefusesMalformedModuli) {
    EXPECT_TRUE(vote::ParsePublicKey("00ff", 65537));
    EXPECT_EQ(vote::ParsePublicKey("A0ff", 65537)->N, (vote::Bytes{0xa0, 0xff}));
    for (std::string bad : {"", "abc", "zz", "0g"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vote::ParsePublicKey(bad, 65537));
    }
    EXPECT_FALSE(vote::ParsePublicKey("ff", 1));
}

// The client's side against the server's raw private operation: the unblinded
// signature verifies for its own digest only, and the server never sees it.
TEST(Blinding, RoundTripsThroughTheServersSignature) {
    auto priv = crypto::RSAPrivateKey::Generate(2048);
    ASSERT_TRUE(priv) << priv.error().Message();
    const vote::PublicKey key{priv->Modulus(), priv->PublicExponent()};
    const vote::Bytes nonce{'n', 'o', 'n', 'c', 'e'};
    const auto digest = vote::Digest(3, 4, nonce);

    auto b1 = vote::Blind(key, digest);
    auto b2 = vote::Blind(key, digest);
    ASSERT_TRUE(b1 && b2);
    EXPECT_NE(b1->Blinded, b2->Blinded);  // a fresh factor each time
    EXPECT_NE(b1->Blinded, digest);

    auto blind_sig = priv->RawPrivate(b1->Blinded);
    ASSERT_TRUE(blind_sig) << blind_sig.error().Message();
    auto sig = vote::Unblind(key, *blind_sig, b1->R);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(vote::Verify(key, *sig, digest));
    EXPECT_TRUE(crypto::VerifyRaw(key.N, key.E, *sig, digest));

    EXPECT_FALSE(vote::Verify(key, *sig, vote::Digest(3, 5, nonce)));
    EXPECT_FALSE(vote::Verify(key, *blind_sig, digest));
    EXPECT_FALSE(vote::Verify(key, key.N, digest));  // s = n is out of range
}

}  // namespace
