/*
 * Reads the permission codes a user holds and gives users roles. Permissions hang on roles, not on
 * users, so AssignToUser changes what a later GetAllForUser returns for that user.
 */
#include "internal/data/permissions.hpp"

#include <algorithm>

#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;

// A code granted by two of the user's roles comes back twice, which makes no difference to
// Include.
constexpr std::string_view kGetPermissionsForUser = R"sql(
SELECT permissions.code
FROM permissions
INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id
INNER JOIN roles ON roles_permissions.role_id = roles.id
INNER JOIN users_roles ON users_roles.role_id = roles.id
WHERE users_roles.user_id = $1)sql";

// An unknown role code selects no row and a role already held is skipped; AssignToUser returns
// success in both cases.
constexpr std::string_view kAssignRole = R"sql(
INSERT INTO users_roles SELECT $1, id FROM roles WHERE code = $2 ON CONFLICT DO NOTHING)sql";

}  // namespace

bool Permissions::Include(std::string_view code) const {
    // Matches the whole code, case included.
    return std::find(begin(), end(), code) != end();
}

Result<Permissions> PermissionModel::GetAllForUser(std::int64_t user_id) const {
    auto rows = DB->Query(db::deadline3s(), kGetPermissionsForUser, user_id);
    if (!rows) return rows.error();
    Permissions codes;
    codes.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = row.Scan(codes.emplace_back()); !s) return s.error();
    }
    return codes;
}

Status RoleModel::AssignToUser(std::int64_t user_id, std::string_view role_code) const {
    auto r = DB->Exec(db::deadline3s(), kAssignRole, user_id, role_code);
    if (!r) return r.error();
    return {};
}

}  // namespace data
