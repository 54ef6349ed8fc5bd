#pragma once
// Members (users) and the ways they log in (user_identities).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/data/filters.hpp"
#include "internal/data/permissions.hpp"
#include "internal/validator/validator.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace data {

struct User {
    std::int64_t ID = 0;
    std::string Email{};
    std::string PhoneNumber{};
    std::string Country{};
    std::string Name{};
    std::optional<std::string> AltName{};
    platform::Time DateOfBirth{};
    std::string Address{};
    platform::Time Created{};
    platform::Time LastLogin{};
    bool Activated = false;
    std::int32_t Version = 0;  // never serialised

    // True only for the shared AnonymousUser record itself, never for a copy
    // or for a member whose fields happen to be empty.
    [[nodiscard]] bool IsAnonymous() const;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("id", &User::ID), json::Field("email", &User::Email),
            json::Field("phone_number", &User::PhoneNumber), json::Field("country", &User::Country),
            json::Field("name", &User::Name), json::Field("alt_name", &User::AltName),
            json::Field("date_of_birth", &User::DateOfBirth),
            json::Field("address", &User::Address), json::Field("created", &User::Created),
            json::Field("last_login", &User::LastLogin),
            json::Field("activated", &User::Activated));
    }
};

// The requester of a request without credentials.
inline const User AnonymousUser{};
inline bool User::IsAnonymous() const { return this == &AnonymousUser; }

enum AuthProviderID : std::int64_t {
    ProviderUnknown = 0,
    ProviderLocal = 1,  // login name and password held by this system
    ProviderIDAustria = 2,
};

// A bcrypt ($2a$, cost 12) password hash, with the plaintext kept when it was
// set in this process so that it can be validated.
struct PasswordHash {
    std::optional<std::string> plaintext{};
    std::vector<std::uint8_t> hash{};  // the 60-byte modular-crypt text

    // Hashes with a fresh salt. Refuses more than 72 bytes (bcrypt would
    // silently ignore the rest) and NUL bytes; the record is unchanged then.
    platform::Status Set(std::string_view text);
    // (true) on a match, (false) on a mismatch, an error when the stored hash
    // is not a bcrypt hash.
    [[nodiscard]] platform::Result<bool> Matches(std::string_view text) const;
};

// Costs one bcrypt comparison, as a sign-in with a known address does: called
// for an address without an account (or identity), so that the time of the
// answer does not tell which addresses have accounts.
void CompareWithDummyPassword(std::string_view plaintext);

struct UserIdentity {
    std::int64_t ID = 0;
    std::int64_t ProviderID = 0;  // an AuthProviderID
    std::int64_t UserID = 0;
    std::string ProviderUserID{};
    PasswordHash Password{};  // never serialised
    std::int32_t Version = 0;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("id", &UserIdentity::ID),
                               json::Field("provider_id", &UserIdentity::ProviderID),
                               json::Field("user_id", &UserIdentity::UserID),
                               json::Field("provider_user_id", &UserIdentity::ProviderUserID),
                               json::Field("version", &UserIdentity::Version));
    }
};

void ValidateEmail(validator::Validator& v, std::string_view email);
void ValidateUser(validator::Validator& v, const User& user);
void ValidatePasswordPlaintext(validator::Validator& v, std::string_view password);
// Throws std::logic_error when the password has no hash: registration always
// runs Set first.
void ValidateUserIdentity(validator::Validator& v, const UserIdentity& identity);

// Who holds a token: its identity's member (none when the identity has no
// member) and, when asked for, the member's permissions.
struct TokenOwner {
    std::optional<User> Member;
    Permissions MemberPermissions;
};

struct UserModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // Inserts the member and its first identity in one transaction; fills
    // their ids, times and versions. ErrDuplicateEmail, ErrDuplicateUser.
    platform::Status ExecuteRegistrationTx(User& user, UserIdentity& identity) const;
    [[nodiscard]] platform::Result<User> Get(std::int64_t id) const;
    [[nodiscard]] platform::Result<User> GetByEmail(std::string_view email) const;
    // The member of an unexpired token of the scope; `now` is this process's clock.
    [[nodiscard]] platform::Result<User> GetForToken(
        std::string_view scope, std::string_view token_plaintext,
        platform::Time now = platform::Time::Now()) const;
    // What UserIdentities.GetForToken, Get(identity.UserID) and, with
    // `with_permissions`, Permissions.GetAllForUser read, in one statement:
    // the request that authenticates pays one round trip.
    // ErrRecordNotFound when no unexpired token of the scope matches.
    [[nodiscard]] platform::Result<TokenOwner> GetOwnerOfToken(
        std::string_view scope, std::string_view token_plaintext, bool with_permissions,
        platform::Time now = platform::Time::Now()) const;
    // Writes every editable field when the version still matches; raises
    // Version. ErrEditConflict, ErrDuplicateEmail.
    platform::Status Update(User& user) const;
    platform::Status Delete(std::int64_t id) const;
    [[nodiscard]] platform::Result<std::pair<std::vector<User>, Metadata>> GetAll(
        const Filters& filters) const;
    // The Parliament mails' recipients: activated members who did not switch
    // them off. Only ID, Email and Name are filled.
    [[nodiscard]] platform::Result<std::vector<User>> GetAllActivated() const;
    // The same, in batches: up to `limit` activated members whose id is above
    // `after_id`, in id order.
    [[nodiscard]] platform::Result<std::vector<User>> GetActivatedAfter(std::int64_t after_id,
                                                                        std::int64_t limit) const;

  private:
    static platform::Result<std::vector<User>> readActivated(
        platform::Result<platform::pg::Rows> rows);
};

// The identity insert of a registration, inside its transaction; fills ID
// and Version. ErrDuplicateUser.
platform::Status InsertIdentityTx(platform::pg::Tx& tx, UserIdentity& identity);

struct UserIdentityModel {
    std::shared_ptr<platform::pg::Pool> DB;

    [[nodiscard]] platform::Result<std::vector<UserIdentity>> GetByUser(std::int64_t user_id) const;
    [[nodiscard]] platform::Result<UserIdentity> GetForToken(
        std::string_view scope, std::string_view token_plaintext,
        platform::Time now = platform::Time::Now()) const;
};

}  // namespace data
