#pragma once
// The table models over one shared pool, and the data store's public surface.
#include <memory>

#include "internal/data/accounts.hpp"
#include "internal/data/errors.hpp"
#include "internal/data/filters.hpp"
#include "internal/data/issues.hpp"
#include "internal/data/parliament_watcher.hpp"
#include "internal/data/permissions.hpp"
#include "internal/data/signins.hpp"
#include "internal/data/tokens.hpp"
#include "internal/data/users.hpp"
#include "internal/data/votes.hpp"

namespace data {

// Stateless and freely copied; the pool is owned by start-up and outlives them.
struct Models {
    UserModel Users;
    UserIdentityModel UserIdentities;
    IssueModel Issues;
    TokenModel Tokens;
    PermissionModel Permissions;
    RoleModel Roles;
    BlindSignModel BlindSigns;
    VoteModel Votes;
    OptionModel Options;
    ParliamentWatcherModel ParliamentWatcher;
    SignInAttemptModel SignInAttempts;
    AccountModel Accounts;
};

inline Models NewModels(const std::shared_ptr<platform::pg::Pool>& pool) {
    return Models{
        .Users = {pool},
        .UserIdentities = {pool},
        .Issues = {pool},
        .Tokens = {pool},
        .Permissions = {pool},
        .Roles = {pool},
        .BlindSigns = {pool},
        .Votes = {pool},
        .Options = {pool},
        .ParliamentWatcher = {pool},
        .SignInAttempts = {pool},
        .Accounts = {pool},
    };
}

}  // namespace data
