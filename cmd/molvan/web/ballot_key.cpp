#include "cmd/molvan/web/ballot_key.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <string>

#include "internal/crypto/crypto.hpp"

namespace web {

namespace {

// Drawn once: keys stay the same for the life of the process.
const std::string& randomSecret() {
    static const std::string secret = [] {
        auto bytes = crypto::RandomBytes(32);
        if (!bytes) std::abort();  // no secure random source: nothing safe to hand out
        return std::string(bytes->begin(), bytes->end());
    }();
    return secret;
}

}  // namespace

std::string ballotKey(const common::Config& config, std::int64_t user_id) {
    const std::string& secret =
        config.VoteStorageSecret.empty() ? randomSecret() : config.VoteStorageSecret;
    const std::string id = std::to_string(user_id);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac.data(), &length);
    // Half the digest names a member well enough and keeps storage keys short.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        out += kDigits[mac[i] >> 4];
        out += kDigits[mac[i] & 15];
    }
    return out;
}

}  // namespace web
