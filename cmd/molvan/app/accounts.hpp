#pragma once
// The records of the account services. The operations themselves are members
// of Application (accounts.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/accounts.hpp"
#include "internal/data/permissions.hpp"
#include "internal/data/tokens.hpp"
#include "internal/data/users.hpp"
#include "platform/base/time.hpp"
#include "platform/json/encode.hpp"

namespace app {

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
inline constexpr std::chrono::minutes kPasswordResetTokenTTL{45};
inline constexpr std::chrono::hours kEmailChangeTokenTTL{24};
// At most one account mail of each kind per member in this time.
inline constexpr std::chrono::seconds kAccountMailInterval{60};

// What the platform holds about a member, for the member to take away.
struct AccountExport {
    data::User User;
    std::vector<data::UserIdentity> Identities;  // without password hashes
    data::Permissions Permissions;
    std::vector<data::TokenSummary> Tokens;
    std::vector<data::SignedIssue> BlindSignatures;
    data::Preferences Preferences;
    bool Approved = false;  // holds the role "member"
};

// The export as one JSON document (its values refer into `data`), and the
// file name a download offers for it.
platform::json::Object ExportDocument(const AccountExport& data);
std::string ExportFileName(const AccountExport& data);

}  // namespace app
