/*
 * Runs the SQL for members, permissions and issues, and turns rows and database errors into the
 * records and error values that the handlers act on. The models hold no state but a shared
 * connection pool, so results travel back through return values or the record passed in. Member
 * lookups share one query helper and one column order, while some changes and deletions are handed
 * to the models of internal/data on the same pool. Updates rely on the version read earlier, so a
 * record must be loaded before it is changed.
 */
#include "cmd/api/models.hpp"

#include "internal/crypto/crypto.hpp"
#include "internal/data/db.hpp"

namespace apiserver {

namespace {

namespace db = data::db;
namespace pg = platform::pg;
using platform::Result;
using platform::Status;

// The returned columns are set by the database and are read back in this order by
// ExecuteRegistrationTx.
constexpr std::string_view kInsertUser = R"sql(
INSERT INTO users (email, name, alt_name) VALUES ($1, $2, $3)
RETURNING id, created, last_login, version)sql";

// The column order here and in the next two lookups must match the Scan call in scanUser, which
// goes by position.
constexpr std::string_view kGetUser = R"sql(
SELECT id, email, name, alt_name, created, last_login, activated, version
FROM users
WHERE id = $1)sql";

constexpr std::string_view kGetUserByEmail = R"sql(
SELECT id, email, name, alt_name, created, last_login, activated, version
FROM users
WHERE lower(email) = lower($1))sql";  // users_email_key is on lower(email)

// $1 is the digest of the token, not its plaintext. The expiry must be later than $3, so a token
// expiring at exactly that moment no longer matches.
constexpr std::string_view kGetUserForToken = R"sql(
SELECT users.id, users.email, users.name, users.alt_name, users.created, users.last_login,
       users.activated, users.version
FROM users
INNER JOIN tokens ON users.id = tokens.user_id
WHERE tokens.hash = $1 AND tokens.scope = $2 AND tokens.expiry > $3)sql";

// The version in the WHERE clause guards against lost updates. If two callers both read version 3,
// the first write makes it 4 and the second matches no row.
constexpr std::string_view kUpdateUser = R"sql(
UPDATE users SET email = $1, name = $2, alt_name = $3, activated = $4, version = version + 1
WHERE id = $5 AND version = $6
RETURNING version)sql";

constexpr std::string_view kGetPermissionsForUser = R"sql(
SELECT permissions.code
FROM permissions
INNER JOIN users_permissions ON users_permissions.permission_id = permissions.id
INNER JOIN users ON users_permissions.user_id = users.id
WHERE users.id = $1)sql";

// Selecting from permissions means that a code with no row there adds nothing and raises no error.
constexpr std::string_view kAddPermissionsForUser = R"sql(
INSERT INTO users_permissions SELECT $1, permissions.id FROM permissions
WHERE permissions.code = ANY($2))sql";

constexpr std::string_view kInsertIssue = R"sql(
INSERT INTO issues (title, description, start_time, end_time) VALUES ($1, $2, $3, $4)
RETURNING id, created, version)sql";

constexpr std::string_view kGetIssue = R"sql(
SELECT id, title, description, start_time, end_time, created, version
FROM issues
WHERE id = $1)sql";

// The window count is taken before LIMIT, so each row carries the total of all matches. An empty
// $1 switches the title search off. The two %s are filled in by db::orderedStatement, and the id
// breaks ties so that equal sort values keep a fixed order across pages.
constexpr std::string_view kGetAllIssues = R"sql(
SELECT COUNT(*) OVER(), id, title, description, start_time, end_time, created, version
FROM issues
WHERE (to_tsvector('simple', title) @@ plainto_tsquery('simple', $1) OR $1 = '')
ORDER BY %s %s, id ASC
LIMIT $2 OFFSET $3)sql";

// Valid alone decides: text left in String is ignored when Valid is false, and NULL is stored.
std::optional<std::string> nullable(const NullString& s) {
    if (!s.Valid) return std::nullopt;
    return s.String;
}

// The eight columns of a user.
Status scanUser(const pg::Row& row, User& u) {
    std::optional<std::string> alt_name;
    if (Status s = row.Scan(u.ID, u.Email, u.Name, alt_name, u.Created, u.LastLogin, u.Activated,
                            u.Version);
        !s) {
        return s;
    }
    // NULL becomes an empty String with Valid false, while a stored empty text keeps Valid true.
    u.AltName = {alt_name.value_or(""), alt_name.has_value()};
    return {};
}

// params is only a view, so the caller's array has to live until this returns.
Result<User> queryUser(const UserModel& m, pg::Deadline deadline, std::string_view sql,
                       std::span<const pg::Param> params) {
    auto row = m.DB->QueryRowParams(deadline, sql, params);
    if (!row) return db::notFoundOr(row.error());
    User u;
    if (Status s = scanUser(row->row(), u); !s) return s.error();
    return u;
}

}  // namespace

// --- UserModel ---

Status UserModel::ExecuteRegistrationTx(User& user, data::UserIdentity& identity) const {
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();
    auto row = tx->QueryRow(kInsertUser, user.Email, user.Name, nullable(user.AltName));
    if (!row) {
        // Only a clash on the email key means a duplicate address; other errors pass through
        // unchanged.
        if (db::isUniqueViolation(row.error(), db::kUsersEmailKey)) return data::ErrDuplicateEmail;
        return row.error();
    }
    if (Status s = row->Scan(user.ID, user.Created, user.LastLogin, user.Version); !s) return s;
    // The identity row refers to the member, whose id exists only after the insert above.
    identity.UserID = user.ID;
    if (Status s = data::InsertIdentityTx(*tx, identity); !s) return s;
    return tx->Commit();  // leaving without Commit rolls back
}

Result<User> UserModel::Get(std::int64_t id) const {
    // Ids below 1 are answered without a query.
    if (id < 1) return data::ErrRecordNotFound;
    const pg::Param params[] = {id};
    return queryUser(*this, pg::Deadline::None(), kGetUser, params);
}

Result<User> UserModel::GetByEmail(std::string_view email) const {
    const pg::Param params[] = {email};
    return queryUser(*this, db::deadline3s(), kGetUserByEmail, params);
}

Result<User> UserModel::GetForToken(std::string_view scope, std::string_view token_plaintext,
                                    platform::Time now) const {
    // The lookup goes by digest, so the plaintext token is never sent to the database.
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    const pg::Param params[] = {std::span<const std::uint8_t>(digest), scope, now};
    return queryUser(*this, db::deadline3s(), kGetUserForToken, params);
}

Status UserModel::Update(User& user) const {
    auto row = DB->QueryRow(db::deadline3s(), kUpdateUser, user.Email, user.Name,
                            nullable(user.AltName), user.Activated, user.ID, user.Version);
    if (!row) {
        if (db::isUniqueViolation(row.error(), db::kUsersEmailKey)) return data::ErrDuplicateEmail;
        // No row comes back when the version has moved on or the member is gone; both count as an
        // edit conflict.
        if (row.error().Is(pg::ErrNoRows)) return data::ErrEditConflict;
        return row.error();
    }
    // Storing the new version lets the caller update the same record again without reloading it.
    return row->Scan(user.Version);
}

Status UserModel::Delete(std::int64_t id) const { return data::UserModel{DB}.Delete(id); }

// --- PermissionModel ---

Result<data::Permissions> PermissionModel::GetAllForUser(std::int64_t user_id) const {
    auto rows = DB->Query(db::deadline3s(), kGetPermissionsForUser, user_id);
    if (!rows) return rows.error();
    data::Permissions codes;
    codes.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        // Scan writes straight into the new element; on failure the whole list is dropped. A
        // member without permissions gets an empty list, not an error.
        if (Status s = row.Scan(codes.emplace_back()); !s) return s.error();
    }
    return codes;
}

Status PermissionModel::AddForUser(std::int64_t user_id, std::span<const std::string> codes) const {
    auto r = DB->Exec(db::deadline3s(), kAddPermissionsForUser, user_id, codes);
    if (!r) return r.error();
    return {};
}

// --- IssueModel ---

Status IssueModel::Insert(data::Issue& issue) const {
    auto row = DB->QueryRow(pg::Deadline::None(), kInsertIssue, issue.Title, issue.Description,
                            issue.StartTime, issue.EndTime);
    if (!row) return row.error();
    return row->Scan(issue.ID, issue.Created, issue.Version);
}

Result<data::Issue> IssueModel::Get(std::int64_t id) const {
    if (id < 1) return data::ErrRecordNotFound;
    auto row = DB->QueryRow(pg::Deadline::None(), kGetIssue, id);
    if (!row) return db::notFoundOr(row.error());
    data::Issue issue;
    // Column 0 is already the id here, whereas GetAll starts at column 1 because the total comes
    // first.
    if (Status s = data::ScanListedIssue(row->row(), 0, issue); !s) return s.error();
    return issue;
}

// The change and the deletion touch only what both schemas share.
Status IssueModel::Update(data::Issue& issue) const { return data::IssueModel{DB}.Update(issue); }

Status IssueModel::Delete(std::int64_t id) const { return data::IssueModel{DB}.Delete(id); }

Result<std::pair<std::vector<data::Issue>, data::Metadata>> IssueModel::GetAll(
    std::string_view search, const data::Filters& filters) const {
    const std::string sql = db::orderedStatement(kGetAllIssues, filters);
    auto rows = DB->Query(db::deadline3s(), sql, search, filters.limit(), filters.offset());
    if (!rows) return rows.error();
    std::vector<data::Issue> issues;
    issues.reserve(static_cast<std::size_t>(rows->Size()));
    // Stays 0 when the page has no rows, since the total is only carried by rows.
    std::int64_t total = 0;
    for (const auto& row : *rows) {
        if (Status s = row.Read(0, total); !s) return s.error();
        if (Status s = data::ScanListedIssue(row, 1, issues.emplace_back()); !s) return s.error();
    }
    return std::pair{std::move(issues),
                     data::calculateMetadata(total, filters.Page, filters.PageSize)};
}

}  // namespace apiserver
