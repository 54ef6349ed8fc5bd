#pragma once
// Access control: a member's permissions are those of its roles.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pg/pg.hpp"

namespace data {

inline constexpr std::string_view PermissionIssuesRead = "issues:read";
inline constexpr std::string_view PermissionIssuesWrite = "issues:write";
inline constexpr std::string_view PermissionUsersRead = "users:read";
inline constexpr std::string_view RoleViewer = "viewer";
inline constexpr std::string_view RoleAdmin = "admin";

// Codes in the order the database returned them, repetitions included.
struct Permissions : std::vector<std::string> {
    [[nodiscard]] bool Include(std::string_view code) const;
};

struct PermissionModel {
    std::shared_ptr<platform::pg::Pool> DB;

    [[nodiscard]] platform::Result<Permissions> GetAllForUser(std::int64_t user_id) const;
};

struct RoleModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // An unknown code or a role already held changes nothing and is no error.
    platform::Status AssignToUser(std::int64_t user_id, std::string_view role_code) const;
};

}  // namespace data
