#include "internal/data/accounts.hpp"

#include "internal/crypto/crypto.hpp"
#include "internal/data/db.hpp"
#include "internal/data/tokens.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;
using platform::Time;

constexpr std::string_view kGetPreferences = R"sql(
SELECT parliament_mails FROM users WHERE id = $1)sql";

constexpr std::string_view kSetParliamentMails = R"sql(
UPDATE users SET parliament_mails = $2 WHERE id = $1)sql";

// The insert runs only when the member has no token yet; either way the row's
// token comes back.
constexpr std::string_view kUnsubscribeToken = R"sql(
WITH made AS (
    INSERT INTO unsubscribe_tokens (user_id, token) SELECT $1, $2
    WHERE NOT EXISTS (SELECT 1 FROM unsubscribe_tokens WHERE user_id = $1)
    ON CONFLICT DO NOTHING
    RETURNING token)
SELECT token FROM made
UNION ALL
SELECT token FROM unsubscribe_tokens WHERE user_id = $1
LIMIT 1)sql";

constexpr std::string_view kUnsubscribe = R"sql(
UPDATE users SET parliament_mails = false
FROM unsubscribe_tokens t
WHERE t.token = $1 AND users.id = t.user_id)sql";

// A row whose last mail lies inside the window is left alone and returns
// nothing; the row lock makes simultaneous claims wait for each other.
constexpr std::string_view kClaimMail = R"sql(
INSERT INTO account_mails (user_id, kind, sent) VALUES ($1, $2, $3)
ON CONFLICT (user_id, kind) DO UPDATE SET sent = EXCLUDED.sent
WHERE account_mails.sent <= $4
RETURNING 1)sql";

constexpr std::string_view kInsertToken = R"sql(
INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope, email)
VALUES ($1, $2, $3, $4, $5, $6))sql";

constexpr std::string_view kSpendToken = R"sql(
DELETE FROM tokens WHERE hash = $1 AND scope = $2 AND expiry > $3
RETURNING user_id, user_identity_id, email)sql";

constexpr std::string_view kSetPassword = R"sql(
UPDATE user_identities SET password = $2, version = version + 1 WHERE id = $1)sql";

constexpr std::string_view kEndTokensOfScopes = R"sql(
DELETE FROM tokens WHERE user_id = $1 AND scope = ANY($2::text[]))sql";

constexpr std::string_view kEndOtherSessions = R"sql(
DELETE FROM tokens WHERE user_id = $1 AND scope = 'authentication' AND hash <> $2)sql";

constexpr std::string_view kSetEmail = R"sql(
UPDATE users SET email = $2, version = version + 1 WHERE id = $1
RETURNING id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
          last_login, activated, version)sql";

constexpr std::string_view kTokensOfUser = R"sql(
SELECT scope, expiry FROM tokens WHERE user_id = $1 ORDER BY expiry, scope)sql";

constexpr std::string_view kSignedIssuesOfUser = R"sql(
SELECT i.id, i.title, b.created
FROM blind_signs b JOIN issues i ON i.id = b.issue_id
WHERE b.user_id = $1
ORDER BY b.created, i.id)sql";

constexpr std::string_view kHasRole = R"sql(
SELECT EXISTS (SELECT 1 FROM users_roles ur JOIN roles r ON r.id = ur.role_id
               WHERE ur.user_id = $1 AND r.code = $2))sql";

constexpr std::string_view kRemoveRole = R"sql(
DELETE FROM users_roles USING roles
WHERE users_roles.role_id = roles.id AND users_roles.user_id = $1 AND roles.code = $2)sql";

constexpr std::string_view kWithRole = R"sql(
SELECT ur.user_id FROM users_roles ur JOIN roles r ON r.id = ur.role_id
WHERE r.code = $2 AND ur.user_id = ANY($1::bigint[]))sql";

std::span<const std::uint8_t> asBytes(const crypto::Digest& d) { return d; }

}  // namespace

Result<Preferences> AccountModel::GetPreferences(std::int64_t user_id) const {
    auto row = DB->QueryRow(db::deadline3s(), kGetPreferences, user_id);
    if (!row) return db::notFoundOr(row.error());
    Preferences p;
    if (Status s = row->Scan(p.ParliamentMails); !s) return s.error();
    return p;
}

Status AccountModel::SetParliamentMails(std::int64_t user_id, bool on) const {
    auto affected = DB->Exec(db::deadline3s(), kSetParliamentMails, user_id, on);
    if (!affected) return affected.error();
    if (*affected == 0) return ErrRecordNotFound;
    return {};
}

Result<std::string> AccountModel::UnsubscribeToken(std::int64_t user_id) const {
    auto fresh = generateToken(user_id, 0, {}, "");
    if (!fresh) return fresh.error();
    auto row = DB->QueryRow(db::deadline3s(), kUnsubscribeToken, user_id, fresh->Plaintext);
    if (!row) return db::notFoundOr(row.error());
    std::string token;
    if (Status s = row->Scan(token); !s) return s.error();
    return token;
}

Result<bool> AccountModel::Unsubscribe(std::string_view token) const {
    auto affected = DB->Exec(db::deadline3s(), kUnsubscribe, token);
    if (!affected) return affected.error();
    return *affected > 0;
}

Result<bool> AccountModel::ClaimMail(std::int64_t user_id, std::string_view kind,
                                     std::chrono::seconds window, Time now) const {
    Time before = now;
    before.utc -= window;
    auto rows = DB->Query(db::deadline3s(), kClaimMail, user_id, kind, now, before);
    if (!rows) return rows.error();
    return !rows->Empty();
}

Result<Token> AccountModel::NewToken(std::int64_t user_id, std::int64_t user_identity_id,
                                     std::chrono::nanoseconds validity, std::string_view scope,
                                     std::optional<std::string> email) const {
    auto token = generateToken(user_id, user_identity_id, validity, scope);
    if (!token) return token.error();
    auto r = DB->Exec(db::deadline3s(), kInsertToken, token->Hash, token->UserID,
                      token->UserIdentityID, token->Expiry, token->Scope, email);
    if (!r) return r.error();
    return token;
}

Status AccountModel::ResetPassword(std::string_view token_plaintext,
                                   std::span<const std::uint8_t> hash, Time now) const {
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();
    auto row = tx->QueryRow(kSpendToken, asBytes(digest), ScopePasswordReset, now);
    if (!row) return db::notFoundOr(row.error());
    std::int64_t user_id = 0, identity_id = 0;
    std::optional<std::string> unused;
    if (Status s = row->Scan(user_id, identity_id, unused); !s) return s;
    if (auto r = tx->Exec(kSetPassword, identity_id, hash); !r) return r.error();
    const std::vector<std::string> ended{std::string(ScopeAuthentication),
                                         std::string(ScopePasswordReset)};
    if (auto r = tx->Exec(kEndTokensOfScopes, user_id, ended); !r) return r.error();
    return tx->Commit();
}

Status AccountModel::ChangePassword(std::int64_t user_id, std::int64_t user_identity_id,
                                    std::span<const std::uint8_t> hash,
                                    std::span<const std::uint8_t> keep) const {
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();
    if (auto r = tx->Exec(kSetPassword, user_identity_id, hash); !r) return r.error();
    if (auto r = tx->Exec(kEndOtherSessions, user_id, keep); !r) return r.error();
    return tx->Commit();
}

Result<User> AccountModel::ConfirmEmail(std::string_view token_plaintext, Time now) const {
    const crypto::Digest digest = crypto::SHA256(token_plaintext);
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();
    auto spent = tx->QueryRow(kSpendToken, asBytes(digest), ScopeEmailChange, now);
    if (!spent) return db::notFoundOr(spent.error());
    std::int64_t user_id = 0, identity_id = 0;
    std::optional<std::string> email;
    if (Status s = spent->Scan(user_id, identity_id, email); !s) return s.error();
    if (!email) return ErrRecordNotFound;

    auto row = tx->QueryRow(kSetEmail, user_id, *email);
    if (!row) {
        if (db::isUniqueViolation(row.error(), db::kUsersEmailKey)) return ErrDuplicateEmail;
        return db::notFoundOr(row.error());
    }
    User u;
    if (Status s =
            row->Scan(u.ID, u.Email, u.PhoneNumber, u.Country, u.Name, u.AltName, u.DateOfBirth,
                      u.Address, u.Created, u.LastLogin, u.Activated, u.Version);
        !s) {
        return s.error();
    }
    const std::vector<std::string> ended{std::string(ScopeEmailChange)};
    if (auto r = tx->Exec(kEndTokensOfScopes, user_id, ended); !r) return r.error();
    if (Status s = tx->Commit(); !s) return s.error();
    return u;
}

Result<std::vector<TokenSummary>> AccountModel::Tokens(std::int64_t user_id) const {
    auto rows = DB->Query(db::deadline3s(), kTokensOfUser, user_id);
    if (!rows) return rows.error();
    std::vector<TokenSummary> out;
    out.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        TokenSummary& t = out.emplace_back();
        if (Status s = row.Scan(t.Scope, t.Expiry); !s) return s.error();
    }
    return out;
}

Result<std::vector<SignedIssue>> AccountModel::SignedIssues(std::int64_t user_id) const {
    auto rows = DB->Query(db::deadline3s(), kSignedIssuesOfUser, user_id);
    if (!rows) return rows.error();
    std::vector<SignedIssue> out;
    out.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        SignedIssue& i = out.emplace_back();
        if (Status s = row.Scan(i.ID, i.Title, i.Requested); !s) return s.error();
    }
    return out;
}

Result<bool> AccountModel::HasRole(std::int64_t user_id, std::string_view role_code) const {
    auto row = DB->QueryRow(db::deadline3s(), kHasRole, user_id, role_code);
    if (!row) return row.error();
    bool has = false;
    if (Status s = row->Scan(has); !s) return s.error();
    return has;
}

Status AccountModel::RemoveRole(std::int64_t user_id, std::string_view role_code) const {
    auto r = DB->Exec(db::deadline3s(), kRemoveRole, user_id, role_code);
    if (!r) return r.error();
    return {};
}

Result<std::vector<std::int64_t>> AccountModel::WithRole(std::span<const std::int64_t> user_ids,
                                                         std::string_view role_code) const {
    std::vector<std::string> ids;
    ids.reserve(user_ids.size());
    for (std::int64_t id : user_ids) ids.push_back(std::to_string(id));
    auto rows = DB->Query(db::deadline3s(), kWithRole, ids, role_code);
    if (!rows) return rows.error();
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = row.Scan(out.emplace_back()); !s) return s.error();
    }
    return out;
}

}  // namespace data
