/*
 * Exercises the voting client's half of the blind signature scheme and the recount of a saved
 * ballot box, with the server's own crypto functions as the reference. Digests, key parsing and
 * blinding are tested on their own. The RecountTest fixture makes two RSA keys once for its suite,
 * and its box tests start from an intact box that they recount as it is, tamper with, or write to
 * disk and read back. The box's signatures come from the private key applied straight to the
 * digest, with no blinding step.
 */
#include "cmd/molvan-vote/vote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "cmd/molvan-vote/recount.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"

namespace {

// Does not go through vote::Hex, so a mistake there cannot hide on both sides of a comparison.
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
    // With an empty nonce only the sixteen bytes of the two ids are hashed; the literal pins the
    // result without relying on the server's function.
    EXPECT_EQ(hex(vote::Digest(1, 2, {})),
              "8c7654ecfd7b0b623b803e2f4e02ad1cc84278efdfcd7c4c9208edd81f17e115");
    const vote::Bytes nonce{0, 1, 2, 0xff};
    struct Case {
        std::int64_t issue, option;
    };
    // Negative and extreme ids check the conversion to eight big-endian bytes: -1 has to become
    // eight 0xff bytes, and INT64_MIN 0x80 followed by seven zeros.
    for (auto c : {Case{7, 9}, Case{-1, INT64_MAX}, Case{INT64_MIN, 0}}) {
        SCOPED_TRACE(std::to_string(c.issue) + "/" + std::to_string(c.option));
        const auto server = crypto::VoteMessage(c.issue, c.option, nonce);
        EXPECT_EQ(hex(vote::Digest(c.issue, c.option, nonce)), hex(server));
    }
}

TEST(ParsePublicKey, RefusesMalformedModuli) {
    // A leading zero byte is accepted; whether it stays in N is not checked here.
    EXPECT_TRUE(vote::ParsePublicKey("00ff", 65537));
    EXPECT_EQ(vote::ParsePublicKey("A0ff", 65537)->N, (vote::Bytes{0xa0, 0xff}));
    // No digits, an odd number of digits, and a bad digit in either place: "0g" fails only at its
    // second character.
    for (std::string bad : {"", "abc", "zz", "0g"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vote::ParsePublicKey(bad, 65537));
    }
    // With exponent 1, s^e mod n is s itself, so any digest below n would pass as its own
    // signature.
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

    // RawPrivate raises m * r^e to the private exponent, which gives m^d * r mod n. Unblind
    // divides by r, so it needs the R of this same blinding; the one in b2 would leave a wrong
    // factor behind.
    auto blind_sig = priv->RawPrivate(b1->Blinded);
    ASSERT_TRUE(blind_sig) << blind_sig.error().Message();
    auto sig = vote::Unblind(key, *blind_sig, b1->R);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(vote::Verify(key, *sig, digest));
    EXPECT_TRUE(crypto::VerifyRaw(key.N, key.E, *sig, digest));

    EXPECT_FALSE(vote::Verify(key, *sig, vote::Digest(3, 5, nonce)));
    // Still multiplied by r: raised to e it gives the blinded value, not the digest.
    EXPECT_FALSE(vote::Verify(key, *blind_sig, digest));
    EXPECT_FALSE(vote::Verify(key, key.N, digest));  // s = n is out of range
}

// A ballot box of one issue with three options, each ballot signed with the
// issue key the way the server's blind signature ends up.
class RecountTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t kIssue = 42;
    // Key generation is slow, so both keys are made once and shared through static pointers; tests
    // must not change them.
    static void SetUpTestSuite() {
        key_ = new crypto::RSAPrivateKey(*crypto::RSAPrivateKey::Generate(2048));
        other_ = new crypto::RSAPrivateKey(*crypto::RSAPrivateKey::Generate(2048));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    // The digest is computed before the nonce is moved into the ballot; the other way round it
    // would cover an emptied nonce.
    static vote::BoxBallot sign(std::int64_t option, vote::Bytes nonce) {
        auto sig = key_->RawPrivate(vote::Digest(kIssue, option, nonce));
        return {option, std::move(nonce), *sig};
    }
    // Ballots 0 to 2 go to option 7 and ballot 3 to option 8, which agrees with the counts 3, 1
    // and 0. The index in the nonce keeps the signatures distinct. Five signatures against four
    // votes is still an intact box, since a member may obtain a signature and never cast it.
    static vote::SavedBox box() {
        vote::SavedBox b;
        b.IssueID = kIssue;
        b.PublicKey = {hex(key_->Modulus()), key_->PublicExponent()};
        b.KeyFingerprint = hex(*crypto::PublicKeyFingerprint(key_->Modulus(), 65537));
        b.VoteCounts = {{7, 3}, {8, 1}, {9, 0}};
        for (int i = 0; i < 4; ++i) {
            b.Ballots.push_back(sign(i < 3 ? 7 : 8, {static_cast<std::uint8_t>(i), 'x'}));
        }
        b.SignaturesIssued = 5;
        b.VotesCast = 4;
        return b;
    }
    static std::string problems(const vote::RecountResult& r) {
        std::string out;
        for (const auto& p : r.Problems) out += p + "\n";
        return out;
    }
    static crypto::RSAPrivateKey* key_;
    static crypto::RSAPrivateKey* other_;
};
crypto::RSAPrivateKey* RecountTest::key_ = nullptr;
crypto::RSAPrivateKey* RecountTest::other_ = nullptr;

TEST_F(RecountTest, TheClientsFingerprintIsTheServers) {
    for (const auto* k : {key_, other_}) {
        EXPECT_EQ(vote::KeyFingerprint({k->Modulus(), k->PublicExponent()}),
                  hex(*crypto::PublicKeyFingerprint(k->Modulus(), k->PublicExponent())));
    }
    // A modulus whose top bit is clear needs no sign byte in its DER integer.
    const vote::Bytes small{0x7f, 0x01};
    EXPECT_EQ(vote::KeyFingerprint({small, 3}), hex(*crypto::PublicKeyFingerprint(small, 3)));
}

TEST_F(RecountTest, AnIntactBoxMatchesOnAnyNumberOfThreads) {
    for (unsigned threads : {1u, 3u, 0u}) {
        auto r = vote::Recount(box(), threads);
        EXPECT_TRUE(r.Matches()) << problems(r);
        EXPECT_EQ(r.Valid, 4);
        // Option 9 has no ballot but must still appear in the tally, with zero.
        EXPECT_EQ(r.Tally, (std::map<std::int64_t, std::int64_t>{{7, 3}, {8, 1}, {9, 0}}));
    }
}

// Each tampering is named; the ballot by its place and its signature's first bytes.
TEST_F(RecountTest, TamperedBoxesAreReportedAsSuch) {
    // Ballots are numbered from 1 in reports, so Ballots[1] is ballot 2. The raw RSA operation is
    // deterministic, so the signature bytes taken here also fit the new box built for each case.
    const std::string second =
        "ballot 2 (signature " + hex(std::span(box().Ballots[1].Signature).first(8)) + "…)";
    // The strings in `want` are fragments that must all occur in the report; further problems may
    // be reported beside them.
    struct Case {
        const char* name;
        std::function<void(vote::SavedBox&)> tamper;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"changed option",
         [](auto& b) { b.Ballots[1].OptionID = 9; },
         {second + ": counted for option 9 but signed for option 7",
          "option 7: the server counts 3, the ballots give 2"}},
        {"changed nonce",
         [](auto& b) { b.Ballots[1].Nonce.push_back('!'); },
         {second + ": the signature does not verify for option 7"}},
        {"duplicated ballot",
         [](auto& b) {
             // The leading zero byte changes the signature's bytes but not its number, so the copy
             // has to be recognised by value.
             b.Ballots.push_back(b.Ballots[1]);
             b.Ballots.back().Signature.insert(b.Ballots.back().Signature.begin(), 0);
         },
         {"ballot 5 (signature 00", ": duplicates ballot 2",
          "the ballot box holds 5 ballots but says 4 votes were cast"}},
        {"signature not below n",
         [](auto& b) { b.Ballots[1].Signature = key_->Modulus(); },
         {": the signature is not below the key's modulus"}},
        {"wrong key",
         [](auto& b) { b.PublicKey.N = hex(other_->Modulus()); },
         {"wrong key: the public key's fingerprint ", "ballot 1 (signature "}},
        {"another key throughout",
         [](auto& b) {
             // The fingerprint is replaced along with the key, so the two agree and the ballots
             // themselves have to give the swap away.
             b.PublicKey.N = hex(other_->Modulus());
             b.KeyFingerprint = hex(*crypto::PublicKeyFingerprint(other_->Modulus(), 65537));
         },
         // Under another modulus a ballot either fails to verify or is not
         // below it, by chance; either way none of them counts.
         {"ballot 4 (signature ", "option 8: the server counts 1, the ballots give 0"}},
        {"more votes than signatures",
         [](auto& b) { b.SignaturesIssued = 3; },
         {"more votes (4) than blind signatures issued (3)"}},
        {"count the box does not hold",
         [](auto& b) { b.VoteCounts[2].VoteCount = 1; },
         {"option 9: the server counts 1, the ballots give 0"}},
        {"option of no issue",
         [](auto& b) { b.Ballots[1] = sign(77, {'o'}); },
         {": option 77 is not an option of issue 42"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new box for each case, so that no tampering carries over to the next.
        vote::SavedBox b = box();
        c.tamper(b);
        auto r = vote::Recount(b, 2);
        EXPECT_FALSE(r.Matches());
        for (const auto& want : c.want)
            EXPECT_NE(problems(r).find(want), std::string::npos) << problems(r);
    }
}

TEST_F(RecountTest, SavedBoxesReadBackAndRefuseWhatIsNotOne) {
    const std::string path = ::testing::TempDir() + "/saved-box.json";
    ASSERT_TRUE(vote::WriteBoxFile(box(), path));
    auto back = vote::ReadBoxFile(path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(vote::Recount(*back).Matches());
    EXPECT_EQ(back->Ballots[3].Signature, box().Ballots[3].Signature);

    // Refused in turn: an empty file, blank lines only, an array, a second value on the first
    // line, an unknown field in a ballot, an undecodable nonce, and an unknown field in the first
    // object.
    for (const char* text :
         {"", "\n\n", "[]\n", "{\"issue_id\": 1} {}\n", "{\"issue_id\": 1}\n{\"extra\": 1}\n",
          "{\"issue_id\": 1}\n{\"option_id\": 1, \"nonce\": \"!\"}\n", "{\"ballots\": []}\n"}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(vote::ReadBoxFile(path)) << text;
    }
    // The first object alone is a valid box without ballots, and a trailing blank line does no
    // harm.
    std::ofstream(path, std::ios::trunc) << "{\"issue_id\": 1}\n\n";
    EXPECT_TRUE(vote::ReadBoxFile(path));
    std::remove(path.c_str());
    EXPECT_FALSE(vote::ReadBoxFile(path));
}

}  // namespace
