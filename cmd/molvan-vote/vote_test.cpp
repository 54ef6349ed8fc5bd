/*
 * Tests the voting client by setting its results beside those of the server's crypto code, in the
 * same process and with no HTTP. A value goes through hashing or PSS encoding, blinding, the
 * server's raw private operation and unblinding, and is then checked by both sides' verifiers. The
 * second half builds small ballot boxes signed with a real key, alters them, and expects the
 * recount to name what was altered. Those boxes are recounted both from memory and from a file,
 * with varied thread counts and chunk sizes, and the findings must agree. The recount tests share
 * two key pairs that are created once per suite.
 */
#include "cmd/molvan-vote/vote.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "cmd/molvan-vote/pss.hpp"
#include "cmd/molvan-vote/recount.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"
#include "platform/json/decode.hpp"

namespace {

// Takes the high four bits first, so 0xa0 gives "a0". The digits are lowercase because results are
// compared as text with the vector's strings and searched for in problem messages.
std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The literal pins the message format itself: a change made alike on both sides would still pass
// the comparison with the server below, but not this line.
TEST(Digest, MatchesTheServersVoteMessage) {
    EXPECT_EQ(hex(vote::Digest(1, 2, {})),
              "8c7654ecfd7b0b623b803e2f4e02ad1cc84278efdfcd7c4c9208edd81f17e115");
    // The zero byte and 0xff show that the nonce is hashed as bytes with a length, not as text
    // that ends at a zero.
    const vote::Bytes nonce{0, 1, 2, 0xff};
    struct Case {
        std::int64_t issue, option;
    };
    // Negative and extreme ids check that both sides write the sign the same way; as 8 big-endian
    // bytes, -1 is eight times 0xff.
    for (auto c : {Case{7, 9}, Case{-1, INT64_MAX}, Case{INT64_MIN, 0}}) {
        SCOPED_TRACE(std::to_string(c.issue) + "/" + std::to_string(c.option));
        const auto server = crypto::VoteMessage(c.issue, c.option, nonce);
        EXPECT_EQ(hex(vote::Digest(c.issue, c.option, nonce)), hex(server));
    }
}

// A leading zero byte and uppercase digits are accepted. An empty string, an odd number of digits
// and characters outside hexadecimal are refused.
TEST(ParsePublicKey, RefusesMalformedModuli) {
    EXPECT_TRUE(vote::ParsePublicKey("00ff", 65537));
    EXPECT_EQ(vote::ParsePublicKey("A0ff", 65537)->N, (vote::Bytes{0xa0, 0xff}));
    for (std::string bad : {"", "abc", "zz", "0g"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vote::ParsePublicKey(bad, 65537));
    }
    // With exponent 1, s^e mod n is s itself, so any digest below n would be its own signature.
    EXPECT_FALSE(vote::ParsePublicKey("ff", 1));
}

// The client's side against the server's raw private operation: the unblinded
// signature verifies for its own digest only, and the server never sees it.
TEST(Blinding, RoundTripsThroughTheServersSignature) {
    auto priv = crypto::RSAPrivateKey::Generate(2048);
    ASSERT_TRUE(priv) << priv.error().Message();
    // The scheme is left out and so stays at its default, raw, which is what signing a bare digest
    // needs.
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
    // The server returns (m * r^e)^d = m^d * r, and multiplying by r^-1 leaves m^d. With n = 33, e
    // = 3, d = 7, m = 2 and r = 5, the blinded value is 2 * 125 mod 33 = 19 and its signature is
    // 19^7 mod 33 = 13. The inverse of 5 is 20, so s = 13 * 20 mod 33 = 29, which equals 2^7 mod
    // 33.
    auto sig = vote::Unblind(key, *blind_sig, b1->R);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(vote::Verify(key, *sig, digest));
    EXPECT_TRUE(crypto::VerifyRaw(key.N, key.E, *sig, digest));

    EXPECT_FALSE(vote::Verify(key, *sig, vote::Digest(3, 5, nonce)));
    // Before unblinding, the signature belongs to the blinded value and must not pass for the
    // digest.
    EXPECT_FALSE(vote::Verify(key, *blind_sig, digest));
    EXPECT_FALSE(vote::Verify(key, key.N, digest));  // s = n is out of range
}

// The published known answer of RSABSSA-SHA384-PSS-Deterministic, through
// the client's blinding and unblinding and both sides' PSS checks. The salt is
// OpenSSL's own choice in EncodePSS, so the encoding is checked through the
// signature: sig^e mod n must be exactly the vector's encoded message.
TEST(PSS, KnownAnswerOfTheRFC9474Vector) {
    // All values stay hexadecimal text as in the JSON file, so results can be compared as strings
    // and are turned into bytes where needed.
    struct Vector {
        std::string n, e, msg, salt, inv, encoded_msg, blinded_msg, blind_sig, sig;
        static constexpr auto JsonFields() {
            namespace json = platform::json;
            return std::make_tuple(
                json::Field("n", &Vector::n), json::Field("e", &Vector::e),
                json::Field("msg", &Vector::msg), json::Field("salt", &Vector::salt),
                json::Field("inv", &Vector::inv), json::Field("encoded_msg", &Vector::encoded_msg),
                json::Field("blinded_msg", &Vector::blinded_msg),
                json::Field("blind_sig", &Vector::blind_sig), json::Field("sig", &Vector::sig));
        }
    } v;
    std::ifstream in("tests/data/rfc9474/sha384-pss-deterministic.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(platform::json::Decode(text, v)) << "tests/data/rfc9474 unreadable";
    // Uses the key parser as a hexadecimal decoder: the modulus is all that is read, and 3 is just
    // an exponent the parser accepts. The text must be non-empty with an even number of digits, or
    // there is no key to dereference.
    auto bytes = [](const std::string& h) { return vote::ParsePublicKey(h, 3)->N; };
    auto key = vote::ParsePublicKey(v.n, 65537, "rsabssa-sha384-pss-deterministic");
    ASSERT_TRUE(key);
    // Ties the exponent written out above to the vector: 010001 in hexadecimal is 65536 + 1 =
    // 65537.
    ASSERT_EQ(v.e, "010001");
    const vote::Bytes msg = bytes(v.msg), sig = bytes(v.sig);

    // r is the inverse of the vector's inv.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    const vote::Bytes inv = bytes(v.inv);
    BIGNUM* inv_bn = BN_bin2bn(inv.data(), static_cast<int>(inv.size()), nullptr);
    BIGNUM* n_bn = BN_bin2bn(key->N.data(), static_cast<int>(key->N.size()), nullptr);
    // BN_mod_inverse returns null when no inverse exists, so r is used below only once this has
    // passed.
    ASSERT_NE(BN_mod_inverse(r, inv_bn, n_bn, ctx), nullptr);
    // BN_bn2bin writes exactly BN_num_bytes(r) bytes into a buffer it does not size, so the vector
    // must have that length first.
    vote::Bytes r_bytes(static_cast<size_t>(BN_num_bytes(r)));
    BN_bn2bin(r, r_bytes.data());
    BN_free(r);
    BN_free(inv_bn);
    BN_free(n_bn);
    BN_CTX_free(ctx);

    // Passing r switches off the random factor, which makes the blinded message reproducible. The
    // vector's encoded message goes in directly because Encode would pick a fresh salt.
    auto blinded = vote::Blind(*key, bytes(v.encoded_msg), r_bytes);
    ASSERT_TRUE(blinded) << blinded.error().Message();
    EXPECT_EQ(hex(blinded->Blinded), v.blinded_msg);
    // The blind signature is the private operation on the blinded message.
    EXPECT_TRUE(vote::Verify(*key, bytes(v.blind_sig), bytes(v.blinded_msg)));
    auto unblinded = vote::Unblind(*key, bytes(v.blind_sig), r_bytes);
    ASSERT_TRUE(unblinded);
    EXPECT_EQ(hex(*unblinded), v.sig);
    EXPECT_TRUE(vote::Verify(*key, sig, bytes(v.encoded_msg)));

    EXPECT_TRUE(vote::PSSVerifier(*key).Verify(sig, msg));
    EXPECT_TRUE(crypto::VerifyPSS384(key->N, key->E, sig, msg));
    vote::Bytes other = msg;
    // Flipping one bit of the last byte is enough to need a different signature.
    other.back() ^= 1;
    EXPECT_FALSE(vote::PSSVerifier(*key).Verify(sig, other));
    EXPECT_FALSE(crypto::VerifyPSS384(key->N, key->E, sig, other));
    EXPECT_FALSE(crypto::VerifyPSS384(key->N, key->E, key->N, msg));  // s = n
    EXPECT_FALSE(crypto::VerifyPSS384(key->N, 3, sig, msg));
}

// A padded ballot end to end: fresh salts, the server's private operation,
// both checks; a raw signature of the same ballot is no PSS signature.
TEST(PSS, BallotsRoundTripThroughTheServersSignature) {
    auto priv = crypto::RSAPrivateKey::Generate(2048);
    ASSERT_TRUE(priv);
    // The scheme in the key decides what Encode produces and how VerifyBallot checks, so it has to
    // be set here.
    const vote::PublicKey key{priv->Modulus(), priv->PublicExponent(), crypto::Scheme::kPSS384};
    const vote::Bytes nonce{'p', 's', 's'};
    auto e1 = vote::Encode(key, 3, 4, nonce);
    auto e2 = vote::Encode(key, 3, 4, nonce);
    ASSERT_TRUE(e1 && e2);
    // The padded encoding fills the whole modulus length, 256 bytes for a 2048-bit key, unlike the
    // 32-byte digest of the raw scheme.
    EXPECT_EQ(e1->size(), key.N.size());
    EXPECT_NE(*e1, *e2);  // a fresh salt each time

    auto blinded = vote::Blind(key, *e1);
    ASSERT_TRUE(blinded);
    auto blind_sig = priv->RawPrivate(blinded->Blinded);
    ASSERT_TRUE(blind_sig);
    auto sig = vote::Unblind(key, *blind_sig, blinded->R);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(vote::VerifyBallot(key, 3, 4, nonce, *sig));
    // The server's check takes the vote message, not its SHA-256 digest, as the padded scheme does
    // its own hashing.
    EXPECT_TRUE(crypto::VerifyPSS384(key.N, key.E, *sig, crypto::VoteMessageBytes(3, 4, nonce)));
    EXPECT_FALSE(vote::VerifyBallot(key, 3, 5, nonce, *sig));

    auto raw = priv->RawPrivate(vote::Digest(3, 4, nonce));
    ASSERT_TRUE(raw);
    EXPECT_FALSE(vote::VerifyBallot(key, 3, 4, nonce, *raw));
    // The same signature bytes pass once the key says raw, so the refusal above comes from the
    // scheme and not from a bad signature.
    EXPECT_TRUE(vote::VerifyBallot({key.N, key.E, crypto::Scheme::kRaw}, 3, 4, nonce, *raw));
    EXPECT_FALSE(vote::ParsePublicKey("00ff", 65537, "pss"));
}

// A ballot box of one issue with three options, each ballot signed with the
// issue key the way the server's blind signature ends up.
class RecountTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t kIssue = 42;
    // GoogleTest calls this once before the first test of the suite, so the tests share both key
    // pairs and must leave them unchanged. The members are static because this function and the
    // helpers below are.
    static void SetUpTestSuite() {
        key_ = new crypto::RSAPrivateKey(*crypto::RSAPrivateKey::Generate(2048));
        other_ = new crypto::RSAPrivateKey(*crypto::RSAPrivateKey::Generate(2048));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    // Signs the unblinded value directly, which gives the same number as blinding, signing and
    // unblinding. A raw signature depends on nothing but key, option and nonce, so repeated calls
    // return equal bytes; a padded one differs per call through its salt. The nonce is moved out
    // only after it has been signed.
    static vote::BoxBallot sign(std::int64_t option, vote::Bytes nonce, bool pss = false) {
        if (!pss) {
            auto sig = key_->RawPrivate(vote::Digest(kIssue, option, nonce));
            return {option, std::move(nonce), *sig};
        }
        const vote::PublicKey key{key_->Modulus(), 65537, crypto::Scheme::kPSS384};
        auto sig = key_->RawPrivate(*vote::Encode(key, kIssue, option, nonce));
        return {option, std::move(nonce), *sig};
    }
    // Gives a consistent box: ballots 1 to 3 are for option 7, ballot 4 is for option 8, and
    // option 9 has none. Tests change single fields of it, so counts, fingerprint and signatures
    // must agree here.
    static vote::SavedBox box(bool pss = false) {
        vote::SavedBox b;
        b.IssueID = kIssue;
        b.PublicKey = {hex(key_->Modulus()), key_->PublicExponent(),
                       pss ? "rsabssa-sha384-pss-deterministic" : ""};
        b.KeyFingerprint = hex(*crypto::PublicKeyFingerprint(key_->Modulus(), 65537));
        b.VoteCounts = {{7, 3}, {8, 1}, {9, 0}};
        for (int i = 0; i < 4; ++i) {
            // The loop index is the first nonce byte, which keeps the three ballots for option 7
            // distinct; equal nonces would give equal raw signatures and so duplicates.
            b.Ballots.push_back(sign(i < 3 ? 7 : 8, {static_cast<std::uint8_t>(i), 'x'}, pss));
        }
        // One more signature than votes is in order, since a member may obtain a signature and
        // never cast the vote. Fewer signatures than votes is a problem.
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
    // These moduli have their top bit set, so their DER integers carry a leading zero byte; the
    // small modulus below covers the other case.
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
        // Option 9 must appear with a count of 0 rather than be absent from the tally.
        EXPECT_EQ(r.Tally, (std::map<std::int64_t, std::int64_t>{{7, 3}, {8, 1}, {9, 0}}));
    }
}

// The recount follows the key's scheme: padded ballots count under it, and
// the same box read as raw counts none of them.
TEST_F(RecountTest, PaddedBallotsCountUnderTheirScheme) {
    auto padded = box(true);
    auto r = vote::Recount(padded, 2);
    EXPECT_TRUE(r.Matches()) << problems(r);
    EXPECT_EQ(r.Valid, 4);
    // The signature still covers option 7, so the recount has to test the ballot against the
    // issue's other options to name the one it was signed for.
    padded.Ballots[1].OptionID = 9;
    EXPECT_NE(problems(vote::Recount(padded)).find("counted for option 9 but signed for option 7"),
              std::string::npos);
    auto as_raw = box(true);
    // An empty scheme name means raw, so the padded signatures are now compared with bare digests.
    as_raw.PublicKey.Scheme.clear();
    EXPECT_EQ(vote::Recount(as_raw).Valid, 0);
}

// Each tampering is named; the ballot by its place and its signature's first bytes.
TEST_F(RecountTest, TamperedBoxesAreReportedAsSuch) {
    // Ballots are numbered from 1, so index 1 is ballot 2, shown with 8 signature bytes as 16
    // digits. Taking the signature from a separate box() works because raw signing is repeatable.
    const std::string second =
        "ballot 2 (signature " + hex(std::span(box().Ballots[1].Signature).first(8)) + "…)";
    // Each entry of want must occur somewhere in the joined problems; further problems are
    // allowed, so a tampering may have side effects that are not listed.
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
             b.Ballots.push_back(b.Ballots[1]);
             // A leading zero byte leaves the number unchanged but not the bytes, so the copy is
             // found only if signatures are compared by value. It is also why the expected text
             // shows a signature starting with 00.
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
             // The fingerprint is replaced together with the modulus, so the two agree and the
             // ballots alone reveal the change.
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
        vote::SavedBox b = box();
        c.tamper(b);
        auto r = vote::Recount(b, 2);
        EXPECT_FALSE(r.Matches());
        for (const auto& want : c.want)
            EXPECT_NE(problems(r).find(want), std::string::npos) << problems(r);
        // Recounting the saved box while reading it finds the same, also
        // when the threads take chunks that end inside lines.
        const std::string path = ::testing::TempDir() + "/tampered-box.json";
        ASSERT_TRUE(vote::WriteBoxFile(b, path));
        // A 2048-bit signature takes 256 bytes before any text encoding, so chunks of 97 bytes are
        // bound to end inside ballot lines.
        for (size_t chunk : {size_t{0}, size_t{97}}) {
            auto from_file = vote::RecountFile(path, 3, chunk);
            ASSERT_TRUE(from_file) << from_file.error().Message();
            // Compares the whole text, so the order of the problems must match as well, whatever
            // the threads did.
            EXPECT_EQ(problems(from_file->Result), problems(r)) << chunk;
            EXPECT_EQ(from_file->Result.Tally, r.Tally) << chunk;
        }
        std::remove(path.c_str());
    }
}

// Enough ballots that the threads share out the search for duplicates: each
// copy is named after its first occurrence, in ballot order, however the
// copies fall among the threads and the file's chunks.
TEST_F(RecountTest, CopiesAreFoundAmongManyBallots) {
    vote::SavedBox b = box();
    const size_t originals = b.Ballots.size();
    std::string want;
    // Copies cycle through the four originals: index 4 is ballot 5 and copies ballot 1, index 5
    // copies ballot 2, and index 8 copies ballot 1 again.
    for (size_t i = originals; i < 6000; ++i) {
        b.Ballots.push_back(b.Ballots[i % originals]);
        // Every third index gets a leading zero byte. As 3 and 4 share no factor, copies of each
        // original are affected: index 6 copies ballot 3, 9 copies ballot 2, 12 copies ballot 1
        // and 15 copies ballot 4.
        if (i % 3 == 0) b.Ballots.back().Signature.insert(b.Ballots.back().Signature.begin(), 0);
        want += "duplicates ballot " + std::to_string(i % originals + 1) + "\n";
    }
    // Both totals are raised to 6000 so that they fit the number of ballots. The counts per option
    // stay as they were, because copies do not count.
    b.VotesCast = b.SignaturesIssued = static_cast<std::int64_t>(b.Ballots.size());
    const std::string path = ::testing::TempDir() + "/copied-box.json";
    ASSERT_TRUE(vote::WriteBoxFile(b, path));
    auto from_file = vote::RecountFile(path, 4, 4096);
    ASSERT_TRUE(from_file) << from_file.error().Message();
    std::remove(path.c_str());
    for (const vote::RecountResult& r : {vote::Recount(b, 4), from_file->Result}) {
        EXPECT_EQ(r.Valid, static_cast<std::int64_t>(originals));
        std::string got;
        for (const auto& p : r.Problems) {
            // Cuts the text up to the first colon and space, which names the copy itself, and
            // keeps "duplicates ballot 1" and the like. Joined in order, these lines show both the
            // right original and the ballot order.
            if (p.find("duplicates") != std::string::npos) got += p.substr(p.find(": ") + 2) + "\n";
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(RecountTest, SavedBoxesReadBackAndRefuseWhatIsNotOne) {
    const std::string path = ::testing::TempDir() + "/saved-box.json";
    ASSERT_TRUE(vote::WriteBoxFile(box(), path));
    auto back = vote::ReadBoxFile(path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(vote::Recount(*back).Matches());
    // box() signs anew here, and the bytes are equal only because raw signatures are repeatable.
    EXPECT_EQ(back->Ballots[3].Signature, box().Ballots[3].Signature);
    auto recounted = vote::RecountFile(path, 3);
    ASSERT_TRUE(recounted) << recounted.error().Message();
    EXPECT_TRUE(recounted->Result.Matches()) << problems(recounted->Result);
    EXPECT_EQ(recounted->Result.Valid, static_cast<std::int64_t>(box().Ballots.size()));

    // The first line holds the box's own fields and each later line one ballot. Refused are a
    // missing first line, a value that is no object, two values on one line, unknown fields, an
    // undecodable nonce and a blank line before a ballot.
    for (const char* text :
         {"", "\n\n", "[]\n", "{\"issue_id\": 1} {}\n", "{\"issue_id\": 1}\n{\"extra\": 1}\n",
          "{\"issue_id\": 1}\n{\"option_id\": 1, \"nonce\": \"!\"}\n", "{\"ballots\": []}\n",
          "{\"issue_id\": 1}\n\n{\"option_id\": 1}\n"}) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before it is read back.
        std::ofstream(path, std::ios::trunc) << text;
        for (size_t chunk : {size_t{0}, size_t{3}}) {
            EXPECT_FALSE(vote::ReadBoxFile(path, 2, chunk)) << text;
            EXPECT_FALSE(vote::RecountFile(path, 2, chunk)) << text;
        }
    }
    // Blank lines at the end are no ballots.
    std::ofstream(path, std::ios::trunc) << "{\"issue_id\": 1}\n{\"option_id\": 1}\n \n\r\n\n";
    for (size_t chunk : {size_t{0}, size_t{3}}) {
        auto read = vote::ReadBoxFile(path, 2, chunk);
        ASSERT_TRUE(read) << read.error().Message();
        // Lines holding just a space or a carriage return count as blank too.
        EXPECT_EQ(read->Ballots.size(), 1u);
    }
    // Of two bad lines, the first is named, whichever thread reads it.
    std::ofstream(path, std::ios::trunc)
        << "{\"issue_id\": 1}\n{\"option_id\": 1}\n[]\n{\"option_id\": 2}\n{}{}\n";
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
        for (unsigned threads : {1u, 4u}) {
            auto read = vote::ReadBoxFile(path, threads, chunk);
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().Message().find("saved-box.json:3: "), std::string::npos)
                << read.error().Message();
            auto recounted = vote::RecountFile(path, threads, chunk);
            ASSERT_FALSE(recounted);
            // Reading and recounting must fail with the same message, not just both fail.
            EXPECT_EQ(recounted.error().Message(), read.error().Message());
        }
    }
    std::ofstream(path, std::ios::trunc) << "{\"issue_id\": 1}\n\n";
    // A box without ballots is valid, and the blank line after its first line does no harm.
    EXPECT_TRUE(vote::ReadBoxFile(path));
    std::remove(path.c_str());
    // The file has just been removed, so this checks that a missing file is an error and not an
    // empty box.
    EXPECT_FALSE(vote::ReadBoxFile(path));
}

}  // namespace
