#pragma once
// The blind-signature schemes an issue key can use, by their stored names.
#include <optional>
#include <string_view>

namespace crypto {

enum class Scheme {
    kRaw,  // textbook RSA over the bare vote digest
    // RSA blind signatures with EMSA-PSS over SHA-384 (MGF1-SHA-384, 48-byte
    // salt), the deterministic variant of RFC 9474: no message randomiser.
    kPSS384,
};

inline constexpr std::string_view kSchemeRaw = "raw";
inline constexpr std::string_view kSchemePSS384 = "rsabssa-sha384-pss-deterministic";

[[nodiscard]] constexpr std::string_view SchemeName(Scheme s) {
    return s == Scheme::kPSS384 ? kSchemePSS384 : kSchemeRaw;
}

// nullopt for a name that is no scheme.
[[nodiscard]] constexpr std::optional<Scheme> ParseScheme(std::string_view name) {
    if (name == kSchemeRaw) return Scheme::kRaw;
    if (name == kSchemePSS384) return Scheme::kPSS384;
    return std::nullopt;
}

}  // namespace crypto
