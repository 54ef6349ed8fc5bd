/*
 * Creates tokens, checks the form of submitted ones and removes them from the tokens table. New
 * builds a token in memory through generateToken and then stores it through Insert; the row
 * receives the SHA-256 digest but not the plaintext, so the returned Token is the one place to
 * read that text. Deletion goes by digest, or by scope and user, and succeeds even when no row
 * matched.
 */
#include "internal/data/tokens.hpp"

#include "internal/crypto/crypto.hpp"
#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;

constexpr std::string_view kInsertToken = R"sql(
INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope)
VALUES ($1, $2, $3, $4, $5))sql";

constexpr std::string_view kDeleteToken = R"sql(
DELETE FROM tokens WHERE hash = $1)sql";

constexpr std::string_view kDeleteAllTokensForUser = R"sql(
DELETE FROM tokens WHERE scope = $1 AND user_id = $2)sql";

constexpr std::size_t kTokenEntropyBytes = 16;

// RFC 4648 base32, standard alphabet, no padding.
std::string base32NoPadding(std::span<const std::uint8_t> data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // Rounds up to whole characters: 16 bytes are 128 bits, and (128 + 4) / 5 = 26.
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : data) {
        // At most 4 bits are left over from the byte before, so 12 are in use here; older bits
        // simply shift out of the unsigned buffer.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 31]);
        }
    }
    // Fills the last group with zero bits on the right. A single byte 0xFF gives 31, '7', and its
    // 3 remaining bits become 28, '4'.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

}  // namespace

Result<Token> generateToken(std::int64_t user_id, std::int64_t user_identity_id,
                            std::chrono::nanoseconds validity, std::string_view scope) {
    Token token;
    // The database keeps microseconds; an expiry of that precision is the one
    // the row holds, so the record and the row agree on the last valid instant.
    const auto expiry = platform::Time::Now().utc + validity;
    token.Expiry.utc = std::chrono::floor<std::chrono::microseconds>(expiry);

    auto random = crypto::RandomBytes(kTokenEntropyBytes);
    if (!random) return random.error();
    token.Plaintext = base32NoPadding(*random);
    // The digest covers the base32 text, not the 16 raw bytes, because lookups hash the text as it
    // is presented.
    const crypto::Digest digest = crypto::SHA256(token.Plaintext);
    token.Hash.assign(digest.begin(), digest.end());
    token.UserID = user_id;
    token.UserIdentityID = user_identity_id;
    token.Scope = std::string(scope);
    return token;
}

// Tests length only, not the alphabet. The 26 follows from kTokenEntropyBytes, so the two must
// change together.
void ValidateTokenPlaintext(validator::Validator& v, std::string_view token_plaintext) {
    v.Check(!token_plaintext.empty(), "token", "must be provided");
    v.Check(token_plaintext.size() == 26, "token", "must be 26 bytes long");
}

Result<Token> TokenModel::New(std::int64_t user_id, std::int64_t user_identity_id,
                              std::chrono::nanoseconds validity, std::string_view scope) const {
    auto token = generateToken(user_id, user_identity_id, validity, scope);
    if (!token) return token.error();
    if (Status s = Insert(*token); !s) return s.error();
    return token;
}

Status TokenModel::Insert(const Token& token) const {
    auto r = DB->Exec(db::deadline3s(), kInsertToken, token.Hash, token.UserID,
                      token.UserIdentityID, token.Expiry, token.Scope);
    if (!r) return r.error();
    return {};
}

Status TokenModel::Delete(std::span<const std::uint8_t> hash) const {
    auto r = DB->Exec(db::deadline3s(), kDeleteToken, hash);
    if (!r) return r.error();
    return {};
}

Status TokenModel::DeleteAllForUser(std::string_view scope, std::int64_t user_id) const {
    auto r = DB->Exec(db::deadline3s(), kDeleteAllTokensForUser, scope, user_id);
    if (!r) return r.error();
    return {};
}

}  // namespace data
