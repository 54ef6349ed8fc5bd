/*
 * Obtains an RSA signature on a ballot without showing the signer which ballot it is, then casts
 * the ballot over HTTP. Prepare drives the first half: it fetches the issue's key, encodes the
 * ballot for the key's scheme, blinds it, has it signed, removes the blinding and checks the
 * result locally. Cast is a separate step that sends the finished ballot without a token. SignIn
 * stores the token that later authorized requests carry, so it comes before Prepare. Failures
 * travel back as Result or Status values, while the verifying functions just answer false.
 */
#include "cmd/molvan-vote/vote.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/molvan-vote/bignum.hpp"
#include "cmd/molvan-vote/pss.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace vote {

namespace json = platform::json;

namespace {

platform::Error opensslFailure(std::string_view what) {
    return platform::Error("vote: " + std::string(what) + " failed");
}

// ---- wire records --------------------------------------------------------

struct ErrorBody {
    std::int64_t code = 0;
    std::string message;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("code", &ErrorBody::code),
                               json::Field("message", &ErrorBody::message));
    }
};
// The error sits one level down in the answer, as in {"error": {"code": 7, "message": "closed"}}.
struct ErrorEnvelope {
    ErrorBody error;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("error", &ErrorEnvelope::error));
    }
};

// Both members borrow the caller's text, so the record must be encoded while SignIn's arguments
// are still alive.
struct SignInBody {
    std::string_view email;
    std::string_view password;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("email", &SignInBody::email),
                               json::Field("password", &SignInBody::password));
    }
};
struct TokenBody {
    std::string token;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("token", &TokenBody::token));
    }
};
struct TokenAnswer {
    TokenBody authentication_token;
    static constexpr auto JsonFields() {
        return std::make_tuple(
            json::Field("authentication_token", &TokenAnswer::authentication_token));
    }
};

// The modulus stays hexadecimal text here; ParsePublicKey turns it into bytes and takes an empty
// scheme as raw.
struct KeyBody {
    std::string n;
    std::int64_t e = 0;
    std::string scheme;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("n", &KeyBody::n), json::Field("e", &KeyBody::e),
                               json::Field("scheme", &KeyBody::scheme));
    }
};
struct KeyAnswer {
    KeyBody public_key;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("public_key", &KeyAnswer::public_key));
    }
};

struct SignRequest {
    json::Bytes blinded_vote;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("blinded_vote", &SignRequest::blinded_vote));
    }
};
// The member cannot share its wire name, because signed is a C++ keyword.
struct SignAnswer {
    json::Bytes signed_value;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("signed", &SignAnswer::signed_value));
    }
};

struct VoteRequest {
    std::int64_t issue_id = 0;
    std::int64_t option_id = 0;
    json::Bytes nonce;
    json::Bytes signature;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("issue_id", &VoteRequest::issue_id),
                               json::Field("option_id", &VoteRequest::option_id),
                               json::Field("nonce", &VoteRequest::nonce),
                               json::Field("signature", &VoteRequest::signature));
    }
};

// An answer with another status than `want` becomes an ApiFailure.
platform::Status expect(const Client::Answer& a, long want, std::string_view step) {
    if (a.status == want) return {};
    auto failure = std::make_shared<ApiFailure>();
    failure->Status = a.status;
    ErrorEnvelope env;
    // Decoding is best effort: a body that is not an error envelope, such as a proxy's HTML page,
    // still yields a failure with the status.
    if (json::Decode(a.body, env, {.ignore_unknown_fields = true})) {
        failure->Code = env.error.code;
        failure->Message = env.error.message;
    }
    std::string text = std::string(step) + ": status " + std::to_string(a.status);
    if (!failure->Message.empty()) text += ": " + failure->Message;
    // The text is for people; the attached detail lets a caller branch on status or code without
    // parsing it.
    return platform::Error::WithDetail(std::move(text), std::move(failure));
}

// Unknown fields are ignored, so the server can add fields to an answer without breaking this
// client.
template <class T>
platform::Result<T> decodeAnswer(const Client::Answer& a, std::string_view step) {
    T out;
    if (auto used = json::Decode(a.body, out, {.ignore_unknown_fields = true}); !used) {
        return used.error().Wrap(std::string(step) + ": unreadable answer");
    }
    return out;
}

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// The layout is the issue id in 8 bytes, the option id in 8 bytes, then the nonce. Issue 1, option
// 2 and a 32-byte nonce give 48 bytes, with byte 7 set to 1 and byte 15 set to 2. The fixed widths
// keep different ballots from producing the same message. Signing and verifying both start here,
// so any change to the layout invalidates signatures already given.
Bytes Message(std::int64_t issue_id, std::int64_t option_id, std::span<const std::uint8_t> nonce) {
    Bytes message(16 + nonce.size());
    auto put = [&](size_t at, std::int64_t v) {
        // Big-endian, filled from the low byte backwards: 258 puts 2 at at+7 and 1 at at+6. The
        // unsigned copy gives negative ids a defined bit pattern to shift.
        auto u = static_cast<std::uint64_t>(v);
        for (int i = 7; i >= 0; --i, u >>= 8) message[at + static_cast<size_t>(i)] = u & 0xff;
    };
    put(0, issue_id);
    put(8, option_id);
    std::copy(nonce.begin(), nonce.end(), message.begin() + 16);
    return message;
}

Bytes Digest(std::int64_t issue_id, std::int64_t option_id, std::span<const std::uint8_t> nonce) {
    const Bytes message = Message(issue_id, option_id, nonce);
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(message.data(), message.size(), digest.data());
    return digest;
}

platform::Result<PublicKey> ParsePublicKey(std::string_view hex_n, std::int64_t e,
                                           std::string_view scheme) {
    const auto parsed_scheme = scheme.empty() ? crypto::Scheme::kRaw : crypto::ParseScheme(scheme);
    if (!parsed_scheme) {
        return platform::Error("vote: unknown signature scheme \"" + std::string(scheme) + "\"");
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Each byte needs two digits, so an odd length is refused. A "0x" prefix fails later, since x
    // is not a digit.
    if (hex_n.empty() || hex_n.size() % 2 != 0) return platform::Error("vote: malformed modulus");
    PublicKey key{Bytes(hex_n.size() / 2), e, *parsed_scheme};
    for (size_t i = 0; i < key.N.size(); ++i) {
        int hi = nibble(hex_n[2 * i]);
        int lo = nibble(hex_n[2 * i + 1]);
        // This test must precede the shift, or the -1 of a bad digit would be merged into the
        // byte. The valid pair "c5" gives 12 << 4 | 5 = 197.
        if (hi < 0 || lo < 0) return platform::Error("vote: malformed modulus");
        key.N[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // This also refuses zero and negative values; Blind and Verify cast the exponent to an
    // unsigned word, where -1 would become a huge number.
    if (e < 3) return platform::Error("vote: unusable public exponent");
    return key;
}

// Computes m * r^e mod n. The signer's private power turns that into m^d * r, from which Unblind
// removes r. With n=33, e=3, d=7, m=2 and r=5, r^e is 26 and the blinded value is 52 mod 33 = 19;
// the signer returns 19^7 mod 33 = 13. A non-empty fixed_r is used as given, so it must be coprime
// to n.
platform::Result<Blinding> Blind(const PublicKey& key, std::span<const std::uint8_t> m_bytes,
                                 std::span<const std::uint8_t> fixed_r) {
    Ctx ctx(BN_CTX_new());
    BN n = fromBytes(key.N), m = fromBytes(m_bytes), e = newBN(), r = fromBytes(fixed_r),
       gcd = newBN(), re = newBN(), blinded = newBN();
    if (!ctx || !n || !m || !e || !r || !gcd || !re || !blinded ||
        !BN_set_word(e.get(), static_cast<BN_ULONG>(key.E))) {
        return opensslFailure("number setup");
    }
    // Arithmetic modulo n would reduce a larger message, and Verify, which compares with the
    // unreduced digest, could then never match it.
    if (BN_cmp(m.get(), n.get()) >= 0) return platform::Error("vote: message not below modulus");
    if (!BN_gcd(gcd.get(), m.get(), n.get(), ctx.get())) return opensslFailure("gcd");
    if (!BN_is_one(gcd.get())) return platform::Error("vote: message not invertible modulo n");
    // r uniformly in [2, n-1] and coprime to n; a miss is astronomically rare.
    while (fixed_r.empty()) {
        if (!BN_rand_range(r.get(), n.get())) return opensslFailure("random factor");
        // Zero could not be inverted later, and 1 would send the message unblinded, since m * 1^e
        // is m.
        if (BN_cmp(r.get(), BN_value_one()) <= 0) continue;
        if (!BN_gcd(gcd.get(), r.get(), n.get(), ctx.get())) return opensslFailure("gcd");
        if (BN_is_one(gcd.get())) break;
    }
    if (!BN_mod_exp(re.get(), r.get(), e.get(), n.get(), ctx.get()) ||
        !BN_mod_mul(blinded.get(), m.get(), re.get(), n.get(), ctx.get())) {
        return opensslFailure("blinding");
    }
    // R has to be kept until Unblind, which cannot recover the signature without it, and kept from
    // the signer, who could use it to compute m.
    return Blinding{toBytes(blinded.get()), toBytes(r.get())};
}

// Multiplies the signer's answer by the inverse of r modulo n. Continuing the example in Blind,
// the inverse of 5 modulo 33 is 20, and 13 * 20 mod 33 = 29, which is 2^7 mod 33, the plain
// signature. Nothing here tells whether the signer answered correctly; Prepare checks that
// afterwards.
platform::Result<Bytes> Unblind(const PublicKey& key, std::span<const std::uint8_t> blind_signature,
                                std::span<const std::uint8_t> r) {
    Ctx ctx(BN_CTX_new());
    BN n = fromBytes(key.N), s1 = fromBytes(blind_signature), rr = fromBytes(r), inv = newBN(),
       s = newBN();
    if (!ctx || !n || !s1 || !rr || !inv || !s) return opensslFailure("number setup");
    // The inverse exists only if r and n share no factor; otherwise OpenSSL returns null and the
    // multiplication is not reached.
    if (BN_mod_inverse(inv.get(), rr.get(), n.get(), ctx.get()) == nullptr ||
        !BN_mod_mul(s.get(), s1.get(), inv.get(), n.get(), ctx.get())) {
        return opensslFailure("unblinding");
    }
    return toBytes(s.get());
}

// Gives the bytes that get blinded and signed. PSS encoding receives the whole message, the raw
// scheme its SHA-256 digest. VerifyBallot makes the same choice, so the two must change together.
platform::Result<Bytes> Encode(const PublicKey& key, std::int64_t issue_id, std::int64_t option_id,
                               std::span<const std::uint8_t> nonce) {
    if (key.Scheme == crypto::Scheme::kPSS384) {
        return EncodePSS(key, Message(issue_id, option_id, nonce));
    }
    return Digest(issue_id, option_id, nonce);
}

bool VerifyBallot(const PublicKey& key, std::int64_t issue_id, std::int64_t option_id,
                  std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> signature) {
    if (key.Scheme == crypto::Scheme::kPSS384) {
        return PSSVerifier(key).Verify(signature, Message(issue_id, option_id, nonce));
    }
    return Verify(key, signature, Digest(issue_id, option_id, nonce));
}

// Raises the signature to the public exponent and compares the result with the digest as numbers:
// 29^3 mod 33 = 2 in the example in Blind. An OpenSSL failure also answers false, so callers
// cannot tell it from a bad signature.
bool Verify(const PublicKey& key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> digest) {
    Ctx ctx(BN_CTX_new());
    BN n = fromBytes(key.N), s = fromBytes(signature), h = fromBytes(digest), e = newBN(),
       out = newBN();
    if (!ctx || !n || !s || !h || !e || !out || !BN_set_word(e.get(), static_cast<BN_ULONG>(key.E)))
        return false;
    // Without the range check s + n would verify just as s does: 62 would pass like 29 when n is
    // 33. A zero modulus has to be caught before the exponentiation.
    if (BN_is_zero(n.get()) || BN_cmp(s.get(), n.get()) >= 0) return false;
    if (!BN_mod_exp(out.get(), s.get(), e.get(), n.get(), ctx.get())) return false;
    return BN_cmp(out.get(), h.get()) == 0;
}

// An HTTP error status still counts as a successful Send; only a transfer that fails is an Error.
// Callers judge the status with expect.
platform::Result<Client::Answer> Client::Send(std::string_view method, std::string_view path,
                                              std::string_view body, bool authorized) const {
    static std::once_flag init;
    // libcurl's global setup has to finish before handles are used, and concurrent first calls
    // wait here for it.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Each request gets its own handle, so headers and connections from an authorized request do
    // not carry over to the vote.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return platform::Error("vote: cannot start an HTTP request");

    const std::string url = base_url_ + std::string(path);
    const std::string verb(method);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth;
    // Without a stored token the request goes out with no credential, and the server's answer
    // decides.
    if (authorized && !token_.empty()) {
        auth = "Authorization: Bearer " + token_;
        headers = curl_slist_append(headers, auth.c_str());
    }
    // libcurl keeps only a pointer to the list, so it must live until the transfer ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            curl_slist_free_all);
    Answer answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30'000L);
    if (!body.empty()) {
        // The body is not copied, so it must outlive the transfer. Its size is passed explicitly
        // because a string_view need not end in a NUL.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
        return platform::Error("vote: " + verb + " " + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

platform::Status Client::SignIn(std::string_view email, std::string_view password) {
    auto body = json::Encode(SignInBody{email, password});
    if (!body) return body.error();
    auto a = Send("POST", "/v1/tokens/authentication", *body, false);
    if (!a) return a.error();
    if (auto st = expect(*a, 201, "sign in"); !st) return st;
    auto t = decodeAnswer<TokenAnswer>(*a, "sign in");
    if (!t) return t.error();
    // The token is replaced only after every step has succeeded, so a failed sign-in leaves the
    // earlier one in place.
    token_ = std::move(t->authentication_token.token);
    Trace("signed in as " + std::string(email));
    return {};
}

platform::Result<PublicKey> Client::FetchKey(std::int64_t issue_id) const {
    auto a = Send("GET", "/v1/issues/" + std::to_string(issue_id) + "/pubkey", {}, true);
    if (!a) return a.error();
    if (auto st = expect(*a, 200, "public key"); !st) return st.error();
    auto k = decodeAnswer<KeyAnswer>(*a, "public key");
    if (!k) return k.error();
    auto key = ParsePublicKey(k->public_key.n, k->public_key.e, k->public_key.scheme);
    if (key) {
        // Counts whole bytes as published: a 256-byte modulus shows as 2048 bits.
        Trace("public key: " + std::to_string(key->N.size() * 8) + "-bit modulus, e=" +
              std::to_string(key->E) + ", scheme " + std::string(crypto::SchemeName(key->Scheme)));
    }
    return key;
}

// This request carries the member's token, so the server learns who asks but receives only the
// blinded number. The answer is still blinded and is no use in Cast until Unblind has run.
platform::Result<Bytes> Client::RequestSignature(std::int64_t issue_id,
                                                 std::span<const std::uint8_t> blinded) const {
    auto body = json::Encode(SignRequest{json::Bytes(blinded.begin(), blinded.end())});
    if (!body) return body.error();
    auto a = Send("POST", "/v1/issues/" + std::to_string(issue_id) + "/blind-sign", *body, true);
    if (!a) return a.error();
    if (auto st = expect(*a, 200, "blind sign"); !st) return st.error();
    auto s = decodeAnswer<SignAnswer>(*a, "blind sign");
    if (!s) return s.error();
    Trace("blind signature received (" + std::to_string(s->signed_value.size()) + " bytes)");
    return std::move(s->signed_value);
}

// Sends the ballot as given, without checking the signature. A refusal carries an ApiFailure; a
// transport error such as a timeout leaves open whether the server recorded the vote.
platform::Status Client::Cast(std::int64_t issue_id, std::int64_t option_id,
                              std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> signature) const {
    auto body =
        json::Encode(VoteRequest{issue_id, option_id, json::Bytes(nonce.begin(), nonce.end()),
                                 json::Bytes(signature.begin(), signature.end())});
    if (!body) return body.error();
    // No credential: the vote must not be linkable to the member.
    auto a = Send("POST", "/v1/votes", *body, false);
    if (!a) return a.error();
    if (auto st = expect(*a, 201, "vote"); !st) return st;
    Trace("vote cast for option " + std::to_string(option_id) + " of issue " +
          std::to_string(issue_id));
    return {};
}

// Returns a ballot ready for Cast but does not cast it. The same nonce must serve for encoding,
// checking and casting, since it is part of the signed message.
platform::Result<Ballot> Prepare(const Client& client, std::int64_t issue_id,
                                 std::int64_t option_id, Bytes nonce) {
    auto key = client.FetchKey(issue_id);
    if (!key) return key.error();
    auto encoded = Encode(*key, issue_id, option_id, nonce);
    if (!encoded) return encoded.error();
    client.Trace((key->Scheme == crypto::Scheme::kRaw ? "vote digest: " : "PSS-encoded message: ") +
                 Hex(*encoded));
    auto blinding = Blind(*key, *encoded);
    if (!blinding) return blinding.error();
    client.Trace("blinded with a random factor coprime to n");
    auto blind_signature = client.RequestSignature(issue_id, blinding->Blinded);
    if (!blind_signature) return blind_signature.error();
    auto signature = Unblind(*key, *blind_signature, blinding->R);
    if (!signature) return signature.error();
    // Rebuilds the message from the ids and the nonce, as a later verifier would, so a wrong
    // signature is caught before a vote is sent.
    if (!VerifyBallot(*key, issue_id, option_id, nonce, *signature)) {
        return platform::Error("vote: the server's signature does not verify");
    }
    client.Trace("unblinded signature verifies locally");
    // The nonce is moved only now because the check above still reads it. The blinding factor is
    // not part of the ballot.
    return Ballot{issue_id, option_id, std::move(nonce), std::move(*signature)};
}

}  // namespace vote
