#pragma once
// What a member's account keeps beyond registration: the mail preferences,
// the unsubscribe token, the limit on account mails, and the one-use tokens
// that reset a password or confirm a new address.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/tokens.hpp"
#include "internal/data/users.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace data {

inline constexpr std::string_view ScopePasswordReset = "password-reset";
inline constexpr std::string_view ScopeEmailChange = "email-change";
// Confirmed against the party's roll by an admin (-vote-requires-approval).
inline constexpr std::string_view RoleMember = "member";

struct Preferences {
    bool ParliamentMails = true;

    static constexpr auto JsonFields() {
        return std::make_tuple(
            platform::json::Field("parliament_mails", &Preferences::ParliamentMails));
    }
};

// A token of the member as the export shows it: never its digest.
struct TokenSummary {
    std::string Scope;
    platform::Time Expiry;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("scope", &TokenSummary::Scope),
                               json::Field("expiry", &TokenSummary::Expiry));
    }
};

// An issue for which the member asked a blind signature, and when.
struct SignedIssue {
    std::int64_t ID = 0;
    std::string Title;
    platform::Time Requested;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("id", &SignedIssue::ID),
                               json::Field("title", &SignedIssue::Title),
                               json::Field("requested", &SignedIssue::Requested));
    }
};

// Who a confirmed address change belongs to and which address it confirmed.
struct EmailChange {
    std::int64_t UserID = 0;
    std::string Email;
};

struct AccountModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // ErrRecordNotFound for an unknown member.
    [[nodiscard]] platform::Result<Preferences> GetPreferences(std::int64_t user_id) const;
    platform::Status SetParliamentMails(std::int64_t user_id, bool on) const;

    // The member's unsubscribe token, made at the first call.
    [[nodiscard]] platform::Result<std::string> UnsubscribeToken(std::int64_t user_id) const;
    // Switches the Parliament mails off for the token's member; false for an
    // unknown token.
    [[nodiscard]] platform::Result<bool> Unsubscribe(std::string_view token) const;

    // True, and `now` recorded, when no mail of `kind` went to the member in
    // the `window` before `now`; false otherwise. Decided in one statement,
    // so simultaneous requests claim at most one mail.
    [[nodiscard]] platform::Result<bool> ClaimMail(
        std::int64_t user_id, std::string_view kind, std::chrono::seconds window,
        platform::Time now = platform::Time::Now()) const;

    // A token of `scope` for the identity, carrying `email` (address changes).
    [[nodiscard]] platform::Result<Token> NewToken(std::int64_t user_id,
                                                   std::int64_t user_identity_id,
                                                   std::chrono::nanoseconds validity,
                                                   std::string_view scope,
                                                   std::optional<std::string> email = {}) const;

    // Spends a password-reset token: sets the hash on the token's identity
    // and ends every authentication and reset token of the member, in one
    // transaction. ErrRecordNotFound for an unknown, used or expired token.
    platform::Status ResetPassword(std::string_view token_plaintext,
                                   std::span<const std::uint8_t> hash,
                                   platform::Time now = platform::Time::Now()) const;
    // Sets the hash on the identity and ends the member's other
    // authentication tokens (all but `keep`, a digest) in one transaction.
    platform::Status ChangePassword(std::int64_t user_id, std::int64_t user_identity_id,
                                    std::span<const std::uint8_t> hash,
                                    std::span<const std::uint8_t> keep) const;
    // Spends an address-change token: the member's address becomes the one
    // the token carries, and every address-change token of the member ends.
    // ErrRecordNotFound (unknown, used, expired), ErrDuplicateEmail (the
    // address was taken meanwhile; the token stays).
    [[nodiscard]] platform::Result<User> ConfirmEmail(
        std::string_view token_plaintext, platform::Time now = platform::Time::Now()) const;

    // For the export.
    [[nodiscard]] platform::Result<std::vector<TokenSummary>> Tokens(std::int64_t user_id) const;
    [[nodiscard]] platform::Result<std::vector<SignedIssue>> SignedIssues(
        std::int64_t user_id) const;

    // Roles by code; an unknown code changes nothing.
    [[nodiscard]] platform::Result<bool> HasRole(std::int64_t user_id,
                                                 std::string_view role_code) const;
    platform::Status RemoveRole(std::int64_t user_id, std::string_view role_code) const;
    // Ids among `user_ids` holding the role, in one statement.
    [[nodiscard]] platform::Result<std::vector<std::int64_t>> WithRole(
        std::span<const std::int64_t> user_ids, std::string_view role_code) const;
};

}  // namespace data
