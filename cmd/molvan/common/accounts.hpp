#pragma once
// The records of the account services. The operations themselves are members
// of Application (accounts.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/data/tokens.hpp"
#include "internal/data/users.hpp"
#include "platform/base/time.hpp"

namespace common {

// What a registration supplies; Username becomes the identity's login name.
struct RegisterUserInput {
    std::int64_t ProviderID = 0;
    std::string Username;
    std::string PhoneNumber;
    std::string Country;
    std::string Email;
    std::string Password;  // plaintext
    std::string Name;
    std::optional<std::string> AltName;
    platform::Time DateOfBirth;
    std::string Address;
};

// A new member and the authentication token that signs it in.
struct Registration {
    data::User User;
    data::Token Token;
};

inline constexpr std::chrono::hours kActivationTokenTTL{72};
inline constexpr std::chrono::hours kAuthenticationTokenTTL{24};

}  // namespace common
