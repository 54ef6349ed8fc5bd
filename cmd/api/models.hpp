#pragma once
// The data store of api over its older schema: its own member record and the
// statements that differ from the full program's. Identities, tokens, issue
// records, field checks, paging and the deletions (and the issue's change)
// are the full program's (internal/data).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/data/filters.hpp"
#include "internal/data/issues.hpp"
#include "internal/data/permissions.hpp"
#include "internal/data/tokens.hpp"
#include "internal/data/users.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace apiserver {

// A nullable text written as {"String": ..., "Valid": ...}.
struct NullString {
    std::string String{};
    bool Valid = false;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("String", &NullString::String),
                               json::Field("Valid", &NullString::Valid));
    }
};

struct User {
    std::int64_t ID = 0;
    std::string Email{};
    std::string Name{};
    NullString AltName{};
    platform::Time Created{};
    platform::Time LastLogin{};
    bool Activated = false;
    std::int32_t Version = 0;  // never serialised

    // True only for the shared AnonymousUser record itself.
    [[nodiscard]] bool IsAnonymous() const;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("id", &User::ID), json::Field("email", &User::Email),
            json::Field("name", &User::Name), json::Field("alt_name", &User::AltName),
            json::Field("created", &User::Created), json::Field("last_login", &User::LastLogin),
            json::Field("activated", &User::Activated));
    }
};

inline const User AnonymousUser{};
inline bool User::IsAnonymous() const { return this == &AnonymousUser; }

struct UserModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // The member (activated by the column's default) and its first identity
    // in one transaction. ErrDuplicateEmail, ErrDuplicateUser.
    platform::Status ExecuteRegistrationTx(User& user, data::UserIdentity& identity) const;
    [[nodiscard]] platform::Result<User> Get(std::int64_t id) const;
    [[nodiscard]] platform::Result<User> GetByEmail(std::string_view email) const;
    [[nodiscard]] platform::Result<User> GetForToken(
        std::string_view scope, std::string_view token_plaintext,
        platform::Time now = platform::Time::Now()) const;
    // ErrEditConflict, ErrDuplicateEmail; raises Version.
    platform::Status Update(User& user) const;
    platform::Status Delete(std::int64_t id) const;
};

// Permissions are linked to members directly.
struct PermissionModel {
    std::shared_ptr<platform::pg::Pool> DB;

    [[nodiscard]] platform::Result<data::Permissions> GetAllForUser(std::int64_t user_id) const;
    platform::Status AddForUser(std::int64_t user_id, std::span<const std::string> codes) const;
};

// Issues without key material; the key fields of data::Issue stay empty.
struct IssueModel {
    std::shared_ptr<platform::pg::Pool> DB;

    platform::Status Insert(data::Issue& issue) const;
    [[nodiscard]] platform::Result<data::Issue> Get(std::int64_t id) const;
    platform::Status Update(data::Issue& issue) const;
    platform::Status Delete(std::int64_t id) const;
    [[nodiscard]] platform::Result<std::pair<std::vector<data::Issue>, data::Metadata>> GetAll(
        std::string_view search, const data::Filters& filters) const;
};

struct Models {
    UserModel Users;
    data::UserIdentityModel UserIdentities;
    IssueModel Issues;
    data::TokenModel Tokens;
    PermissionModel Permissions;
};

inline Models NewModels(const std::shared_ptr<platform::pg::Pool>& pool) {
    return Models{.Users = {pool},
                  .UserIdentities = {pool},
                  .Issues = {pool},
                  .Tokens = {pool},
                  .Permissions = {pool}};
}

}  // namespace apiserver
