#pragma once
// Activation and authentication tokens: random texts of which only the
// SHA-256 digest is stored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/validator/validator.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace data {

inline constexpr std::string_view ScopeActivation = "activation";
inline constexpr std::string_view ScopeAuthentication = "authentication";

struct Token {
    std::string Plaintext{};           // JSON "token"; 26 characters of base32
    std::vector<std::uint8_t> Hash{};  // never serialised
    std::int64_t UserID = 0;           // never serialised
    std::int64_t UserIdentityID = 0;   // never serialised
    platform::Time Expiry{};
    std::string Scope{};  // never serialised

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("token", &Token::Plaintext),
                               json::Field("expiry", &Token::Expiry));
    }
};

// 16 random bytes as unpadded base32 and their digest; expires `validity`
// from now. Touches no table.
[[nodiscard]] platform::Result<Token> generateToken(std::int64_t user_id,
                                                    std::int64_t user_identity_id,
                                                    std::chrono::nanoseconds validity,
                                                    std::string_view scope);

void ValidateTokenPlaintext(validator::Validator& v, std::string_view token_plaintext);

struct TokenModel {
    std::shared_ptr<platform::pg::Pool> DB;

    [[nodiscard]] platform::Result<Token> New(std::int64_t user_id, std::int64_t user_identity_id,
                                              std::chrono::nanoseconds validity,
                                              std::string_view scope) const;
    platform::Status Insert(const Token& token) const;
    // Deleting a digest that matches no row is no error.
    platform::Status Delete(std::span<const std::uint8_t> hash) const;
    platform::Status DeleteAllForUser(std::string_view scope, std::int64_t user_id) const;
};

}  // namespace data
