/*
 * Stores members and their sign-in identities, hashes and checks passwords with bcrypt, and finds
 * the member or identity behind a token. Registration writes both rows in one transaction and
 * stores only the hash that PasswordHash::Set made beforehand. Token lookups hash the presented
 * text with SHA-256 and match digest, scope and expiry in SQL. Queries for a whole user select the
 * same twelve columns in the same order, because scanUser reads them by position.
 */
#include "internal/data/users.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "internal/crypto/crypto.hpp"
#include "internal/data/db.hpp"
#include "platform/base/blocking.hpp"

namespace data {

namespace {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Time;

constexpr std::string_view kInsertUser = R"sql(
INSERT INTO users (email, phone_number, country, name, alt_name, date_of_birth, address, activated)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id, created, last_login, version)sql";

constexpr std::string_view kInsertIdentity = R"sql(
INSERT INTO user_identities (provider_id, user_id, provider_user_id, password)
VALUES ($1, $2, $3, $4)
RETURNING id, version)sql";

constexpr std::string_view kGetUser = R"sql(
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = $1)sql";

constexpr std::string_view kGetUserByEmail = R"sql(
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE lower(email) = lower($1))sql";  // the unique index users_email_key is on lower(email)

// The expiry is compared with the caller's time in $3, not with the database's now(). The test is
// strict: a token that expires exactly at that moment no longer counts.
constexpr std::string_view kGetUserForToken = R"sql(
SELECT users.id, users.email, users.phone_number, users.country, users.name, users.alt_name,
       users.date_of_birth, users.address, users.created, users.last_login, users.activated,
       users.version
FROM users
INNER JOIN tokens ON users.id = tokens.user_id
WHERE tokens.hash = $1 AND tokens.scope = $2 AND tokens.expiry > $3)sql";

// The identity's member joined loosely, so that a token whose identity lost
// its member still tells apart from an unknown token. Two texts rather than
// a flag parameter: with a flag, the cached generic plan would price the
// permissions in and lose to a fresh plan on every run.
#define MOLVAN_TOKEN_OWNER_COLUMNS                                                            \
    "SELECT u.id, u.email, u.phone_number, u.country, u.name, u.alt_name, u.date_of_birth,\n" \
    "       u.address, u.created, u.last_login, u.activated, u.version"
// Starts with a line break because the column list ends without one, and the permissions column is
// spliced in between the two. The inner join demands an identity; the left join yields a row of
// NULL user columns when that identity has no member.
#define MOLVAN_TOKEN_OWNER_FROM                                          \
    "\nFROM tokens\n"                                                    \
    "INNER JOIN user_identities ui ON ui.id = tokens.user_identity_id\n" \
    "LEFT JOIN users u ON u.id = ui.user_id\n"                           \
    "WHERE tokens.hash = $1 AND tokens.scope = $2 AND tokens.expiry > $3"
constexpr std::string_view kGetTokenOwner = MOLVAN_TOKEN_OWNER_COLUMNS MOLVAN_TOKEN_OWNER_FROM;
// The permissions are the statement of PermissionModel::GetAllForUser.
constexpr std::string_view kGetTokenOwnerWithPermissions = MOLVAN_TOKEN_OWNER_COLUMNS R"sql(,
       ARRAY(SELECT permissions.code
             FROM permissions
             INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id
             INNER JOIN roles ON roles_permissions.role_id = roles.id
             INNER JOIN users_roles ON users_roles.role_id = roles.id
             WHERE users_roles.user_id = ui.user_id))sql" MOLVAN_TOKEN_OWNER_FROM;
#undef MOLVAN_TOKEN_OWNER_COLUMNS
#undef MOLVAN_TOKEN_OWNER_FROM

// The version test and the increment are one statement: of two writers that both read version 3,
// the first stores 4 and the second matches no row.
constexpr std::string_view kUpdateUser = R"sql(
UPDATE users
SET email = $1, phone_number = $2, country = $3, name = $4, alt_name = $5, date_of_birth = $6,
    address = $7, activated = $8, version = version + 1
WHERE id = $9 AND version = $10
RETURNING version)sql";

constexpr std::string_view kDeleteUser = R"sql(
DELETE FROM users WHERE id = $1)sql";

// A page of any sort is one statement (db::pageStatements).
constexpr std::string_view kUserColumns =
    "id, email, phone_number, country, name, alt_name, date_of_birth, address, created, "
    "last_login, activated, version";

// Activation alone is not enough: parliament_mails must be set too.
constexpr std::string_view kGetAllActivatedUsers = R"sql(
SELECT id, email, name FROM users WHERE activated = true AND parliament_mails ORDER BY id)sql";

// Pages by id rather than by offset, so that rows added or deleted between two pages neither shift
// nor repeat members. The caller passes the last id of one page as $1 of the next.
constexpr std::string_view kGetActivatedUsersAfter = R"sql(
SELECT id, email, name FROM users WHERE activated = true AND parliament_mails AND id > $1
ORDER BY id LIMIT $2)sql";

constexpr std::string_view kGetIdentitiesByUser = R"sql(
SELECT identity.id, identity.provider_id, identity.user_id, identity.provider_user_id,
       identity.password, identity.version
FROM user_identities identity
JOIN users u on identity.user_id = u.id
WHERE u.id = $1)sql";

constexpr std::string_view kGetIdentityForToken = R"sql(
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = $1 AND tokens.scope = $2 AND tokens.expiry > $3)sql";

// Must equal the constraint's name in the schema, or InsertIdentityTx would return the plain
// database error instead of ErrDuplicateUser.
constexpr std::string_view kProviderUserKey = "user_identities_provider_id_provider_user_id_key";

// The cost is an exponent: 12 means 4096 rounds, and each step more doubles the time. The fixed
// hash in CompareWithDummyPassword has the same cost and must follow a change made here.
constexpr int kBcryptCost = 12;
constexpr std::size_t kBcryptMaxBytes = 72;

// The twelve columns of a user, from column `first` on.
Status scanUser(const platform::pg::Row& row, int first, User& u) {
    // A braced list is evaluated from left to right, which keeps c++ in step with the members. All
    // twelve reads run before the first failure is returned, so u may be partly filled then.
    int c = first;
    for (Status s :
         {row.Read(c++, u.ID), row.Read(c++, u.Email), row.Read(c++, u.PhoneNumber),
          row.Read(c++, u.Country), row.Read(c++, u.Name), row.Read(c++, u.AltName),
          row.Read(c++, u.DateOfBirth), row.Read(c++, u.Address), row.Read(c++, u.Created),
          row.Read(c++, u.LastLogin), row.Read(c++, u.Activated), row.Read(c++, u.Version)}) {
        if (!s) return s;
    }
    return {};
}

// Only the hash comes from the table. Password.plaintext is not touched, so a loaded identity
// skips the plaintext check in ValidateUserIdentity.
Status scanIdentity(const platform::pg::Row& row, UserIdentity& i) {
    return row.Scan(i.ID, i.ProviderID, i.UserID, i.ProviderUserID, i.Password.hash, i.Version);
}

// The span points into the digest, so callers keep the digest in a named local until the query has
// run.
std::span<const std::uint8_t> asBytes(const crypto::Digest& d) { return d; }

Result<User> queryUser(const UserModel& m, platform::pg::Deadline deadline, std::string_view sql,
                       std::span<const platform::pg::Param> params) {
    auto row = m.DB->QueryRowParams(deadline, sql, params);
    if (!row) return db::notFoundOr(row.error());
    User u;
    if (Status s = scanUser(row->row(), 0, u); !s) return s.error();
    return u;
}

// A stored hash is only handed to crypt when it has bcrypt's shape: crypt
// would also accept other schemes (MD5, DES) that we never write.
bool isBcryptHash(std::string_view h) {
    static constexpr std::string_view kAlphabet =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A bcrypt text has 60 characters: seven such as $2b$12$, then 22 of salt and 31 of hash. The
    // size is tested first so that the indexing stays in range.
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (!std::isdigit(static_cast<unsigned char>(h[4])) ||
        !std::isdigit(static_cast<unsigned char>(h[5]))) {
        return false;
    }
    return std::all_of(h.begin() + 7, h.end(),
                       [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace

// --- password ---

Status PasswordHash::Set(std::string_view text) {
    // bcrypt uses at most 72 bytes, so without this two longer passwords with the same first 72
    // would match each other.
    if (text.size() > kBcryptMaxBytes) {
        return Error("bcrypt: password length exceeds 72 bytes");
    }
    // crypt takes a C string and would stop at the NUL, leaving the rest of the password without
    // effect.
    if (text.find('\0') != std::string_view::npos) {
        return Error("bcrypt: password contains a NUL byte");
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Given no random bytes, the library draws the salt from the system itself. The result is a
    // setting: $2a$12$ followed by 22 salt characters.
    if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
        return Error("bcrypt: cannot make a salt");
    }
    const std::string phrase(text);
    auto work = std::make_unique<crypt_data>();  // ~32 KiB: not for the stack
    // A few hundred ms of one core: off the event loops.
    const char* out = platform::RunBlocking(
        [&] { return crypt_rn(phrase.c_str(), salt, work.get(), sizeof(crypt_data)); });
    // The crypt family marks failure with null or with a text that starts with an asterisk; such a
    // text must not be stored as a hash.
    if (out == nullptr || out[0] == '*') return Error("bcrypt: hashing failed");
    const std::string_view result(out);
    // out points into work, so the bytes are copied while work is alive. Both members change only
    // after success; a failed Set leaves the earlier hash in place.
    hash.assign(result.begin(), result.end());
    plaintext = phrase;
    return {};
}

// False means that the password is wrong; an error means that the stored value could not be used
// for a comparison.
Result<bool> PasswordHash::Matches(std::string_view text) const {
    const std::string_view stored(reinterpret_cast<const char*>(hash.data()), hash.size());
    if (!isBcryptHash(stored)) {
        return Error("bcrypt: the stored hash is not a bcrypt hash");
    }
    // A longer text or one with NUL could never have been set; bcrypt would
    // compare only a prefix of it.
    if (text.size() > kBcryptMaxBytes || text.find('\0') != std::string_view::npos) return false;
    const std::string phrase(text);
    // The stored hash serves as the setting: crypt takes the variant, cost and salt from its
    // start. Hashes made at another cost therefore still match after kBcryptCost changes.
    const std::string setting(stored);
    auto work = std::make_unique<crypt_data>();
    const char* out = platform::RunBlocking(
        [&] { return crypt_rn(phrase.c_str(), setting.c_str(), work.get(), sizeof(crypt_data)); });
    if (out == nullptr || out[0] == '*') {
        return Error("bcrypt: the stored hash is not a bcrypt hash");
    }
    const std::string_view computed(out);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, but it needs equal
    // lengths, hence the size test before it.
    return computed.size() == stored.size() &&
           CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

// Spends the time of a real comparison and drops the result, for a sign-in that has no stored hash
// to compare with. Without it, a quick answer would tell that the address is unknown.
void CompareWithDummyPassword(std::string_view plaintext) {
    static const PasswordHash dummy = [] {
        constexpr std::string_view kHash =
            "$2a$12$3AtFvkcRgC1JmHjreSwRH.l6/AlI5k42lMMJ9/lOm/RotWV8HOCsq";
        return PasswordHash{.hash = {kHash.begin(), kHash.end()}};
    }();
    (void)dummy.Matches(plaintext);
}

// --- field checks ---

void ValidateEmail(validator::Validator& v, std::string_view email) {
    v.CheckText("email", email);
    v.Check(!email.empty(), "email", "must be provided");
    v.Check(validator::Matches(email, validator::EmailRX), "email",
            "must be a valid email address");
}

void ValidateUser(validator::Validator& v, const User& user) { ValidateEmail(v, user.Email); }

// Lengths are in bytes, not characters: four two-byte letters already satisfy the minimum of 8,
// and 36 of them reach the maximum. The upper limit must stay equal to kBcryptMaxBytes, beyond
// which Set refuses.
void ValidatePasswordPlaintext(validator::Validator& v, std::string_view pw) {
    v.Check(!pw.empty(), "password", "must be provided");
    v.Check(pw.size() >= 8, "password", "must be at least 8 bytes long");
    v.Check(pw.size() <= 72, "password", "must not be more than 72 bytes long");
}

void ValidateUserIdentity(validator::Validator& v, const UserIdentity& identity) {
    v.Check(identity.ProviderID == ProviderLocal, "provider_id", "must be 1");
    // The plaintext is present only after Set in this process.
    if (identity.Password.plaintext) ValidatePasswordPlaintext(v, *identity.Password.plaintext);
    // An empty hash is a mistake of the calling code, not of the user's input, so it throws
    // instead of adding a field error. Set has to succeed before this check.
    if (identity.Password.hash.empty()) throw std::logic_error("missing password hash for user");
}

// --- UserModel ---

Status UserModel::ExecuteRegistrationTx(User& user, UserIdentity& identity) const {
    // One deadline of five seconds is given for the whole transaction, which is a reason to hash
    // the password before calling.
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();

    auto row = tx->QueryRow(kInsertUser, user.Email, user.PhoneNumber, user.Country, user.Name,
                            user.AltName, user.DateOfBirth, user.Address, user.Activated);
    if (!row) {
        // Addresses that differ only in letter case collide here too, since the index is on
        // lower(email).
        if (db::isUniqueViolation(row.error(), db::kUsersEmailKey)) return ErrDuplicateEmail;
        return row.error();
    }
    if (Status s = row->Scan(user.ID, user.Created, user.LastLogin, user.Version); !s) return s;

    // The identity needs the id that the insert has just returned. Both objects are filled before
    // the commit, so their ids count only when the returned status is a success.
    identity.UserID = user.ID;
    if (Status s = InsertIdentityTx(*tx, identity); !s) return s;
    return tx->Commit();  // leaving without Commit rolls back
}

// Runs in the caller's transaction and leaves the commit to it. identity.UserID must be set
// beforehand; the id and version are filled in.
Status InsertIdentityTx(platform::pg::Tx& tx, UserIdentity& identity) {
    auto row = tx.QueryRow(kInsertIdentity, identity.ProviderID, identity.UserID,
                           identity.ProviderUserID, identity.Password.hash);
    if (!row) {
        if (db::isUniqueViolation(row.error(), kProviderUserKey)) return ErrDuplicateUser;
        return row.error();
    }
    return row->Scan(identity.ID, identity.Version);
}

Result<User> UserModel::Get(std::int64_t id) const {
    // An id below 1 is answered as not found without asking the database.
    if (id < 1) return ErrRecordNotFound;
    const platform::pg::Param params[] = {id};
    return queryUser(*this, platform::pg::Deadline::None(), kGetUser, params);
}

Result<User> UserModel::GetByEmail(std::string_view email) const {
    const platform::pg::Param params[] = {email};
    return queryUser(*this, db::deadline3s(), kGetUserByEmail, params);
}

Result<User> UserModel::GetForToken(std::string_view scope, std::string_view token_plaintext,
                                    Time now) const {
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    const platform::pg::Param params[] = {asBytes(digest), scope, now};
    return queryUser(*this, db::deadline3s(), kGetUserForToken, params);
}

Result<TokenOwner> UserModel::GetOwnerOfToken(std::string_view scope,
                                              std::string_view token_plaintext,
                                              bool with_permissions, Time now) const {
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    auto row = DB->QueryRow(db::deadline3s(),
                            with_permissions ? kGetTokenOwnerWithPermissions : kGetTokenOwner,
                            asBytes(digest), scope, now);
    if (!row) return db::notFoundOr(row.error());
    TokenOwner owner;
    // The id is NULL only when the left join found no member. Member then stays unset while the
    // call still succeeds, which differs from the error for an unknown or expired token.
    if (!row->IsNull(0)) {
        if (Status s = scanUser(row->row(), 0, owner.Member.emplace()); !s) return s.error();
    }
    // The user fills columns 0 to 11, so the permissions are column 12. That column exists only in
    // the longer statement, hence the flag is tested first. A member without roles gets an empty
    // array, not NULL.
    if (with_permissions && !row->IsNull(12)) {
        if (Status s = row->row().Read(
                12, static_cast<std::vector<std::string>&>(owner.MemberPermissions));
            !s) {
            return s.error();
        }
    }
    return owner;
}

Status UserModel::Update(User& user) const {
    auto row = DB->QueryRow(db::deadline3s(), kUpdateUser, user.Email, user.PhoneNumber,
                            user.Country, user.Name, user.AltName, user.DateOfBirth, user.Address,
                            user.Activated, user.ID, user.Version);
    if (!row) {
        if (db::isUniqueViolation(row.error(), db::kUsersEmailKey)) return ErrDuplicateEmail;
        // No row comes back when the version has moved on, and equally when the user has been
        // deleted; both count as an edit conflict.
        if (row.error().Is(platform::pg::ErrNoRows)) return ErrEditConflict;
        return row.error();
    }
    // Takes over the raised version, so the same object can be updated again without a new read.
    return row->Scan(user.Version);
}

Status UserModel::Delete(std::int64_t id) const {
    if (id < 1) return ErrRecordNotFound;
    auto affected = DB->Exec(platform::pg::Deadline::None(), kDeleteUser, id);
    if (!affected) return affected.error();
    if (*affected == 0) return ErrRecordNotFound;
    return {};
}

Result<std::pair<std::vector<User>, Metadata>> UserModel::GetAll(const Filters& filters) const {
    (void)filters.sortColumn();  // the sort fault comes before any statement
    std::vector<User> users;
    // Built once, on the first call, and shared by later ones. The names listed here are the
    // columns by which users can be sorted.
    static const auto statements = db::pageStatements(
        "users", kUserColumns,
        {{.name = "name"}, {.name = "email"}, {.name = "created", .time = true}});
    auto rows =
        DB->Query(db::deadline3s(), statements.at(filters.Sort), filters.offset(), filters.limit());
    if (!rows) return rows.error();
    // The total travels in the rows themselves, so an empty page has none to read and returns
    // empty metadata.
    if (rows->Empty()) return std::pair{std::move(users), Metadata{}};
    auto total = (*rows)[0].Get<std::int64_t>(0);
    if (!total) return total.error();
    users.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        // Column 0 holds the total, so the user's columns start at 1.
        if (Status s = scanUser(row, 1, users.emplace_back()); !s) return s.error();
    }
    return std::pair{std::move(users), calculateMetadata(*total, filters.Page, filters.PageSize)};
}

Result<std::vector<User>> UserModel::GetAllActivated() const {
    return readActivated(DB->Query(db::deadline5s(), kGetAllActivatedUsers));
}

Result<std::vector<User>> UserModel::GetActivatedAfter(std::int64_t after_id,
                                                       std::int64_t limit) const {
    return readActivated(DB->Query(db::deadline5s(), kGetActivatedUsersAfter, after_id, limit));
}

// Takes the query's result, failure included, so that both callers share the error handling. Only
// ID, Email and Name are filled; the other fields keep their defaults, so these users must not be
// passed to Update.
Result<std::vector<User>> UserModel::readActivated(Result<platform::pg::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<User> users;
    users.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        User& u = users.emplace_back();
        if (Status s = row.Scan(u.ID, u.Email, u.Name); !s) return s.error();
    }
    return users;
}

// --- UserIdentityModel ---

Result<std::vector<UserIdentity>> UserIdentityModel::GetByUser(std::int64_t user_id) const {
    if (user_id < 1) return ErrRecordNotFound;
    auto rows = DB->Query(platform::pg::Deadline::None(), kGetIdentitiesByUser, user_id);
    if (!rows) return rows.error();
    // A user without identities and an unknown user give the same answer.
    if (rows->Empty()) return ErrRecordNotFound;
    std::vector<UserIdentity> identities(static_cast<std::size_t>(rows->Size()));
    for (int i = 0; i < rows->Size(); ++i) {
        if (Status s = scanIdentity((*rows)[i], identities[static_cast<std::size_t>(i)]); !s) {
            return s.error();
        }
    }
    return identities;
}

Result<UserIdentity> UserIdentityModel::GetForToken(std::string_view scope,
                                                    std::string_view token_plaintext,
                                                    Time now) const {
    // The table holds only digests, so the presented text is hashed the same way before the
    // lookup.
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    auto row = DB->QueryRow(db::deadline3s(), kGetIdentityForToken, asBytes(digest), scope, now);
    if (!row) return db::notFoundOr(row.error());
    UserIdentity identity;
    if (Status s = scanIdentity(row->row(), identity); !s) return s.error();
    return identity;
}

}  // namespace data
