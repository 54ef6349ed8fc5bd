#pragma once
// The credential of an Authorization header, shared by authentication and
// sign-out so both read the header the same way.
#include <optional>
#include <string_view>

#include "internal/data/tokens.hpp"
#include "internal/validator/validator.hpp"

namespace api {

// The token of "Bearer <token>" when the header splits at single spaces into
// exactly those two parts and the token is 26 bytes long.
inline std::optional<std::string_view> bearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!header.starts_with(kScheme)) return std::nullopt;
    const std::string_view token = header.substr(kScheme.size());
    if (token.find(' ') != std::string_view::npos) return std::nullopt;
    validator::Validator v;
    data::ValidateTokenPlaintext(v, token);
    if (!v.Valid()) return std::nullopt;
    return token;
}

}  // namespace api
