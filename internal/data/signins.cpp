/*
 * Limits failed sign-ins with one row per address that holds a count and the end of its window.
 * Check reads the row, CountFailure raises or restarts the count, and Clear drops it.
 * DeleteExpired only tidies up, since Check and CountFailure already disregard a window that has
 * passed. Times are compared on the database's clock, so instances need not agree on theirs.
 */
#include "internal/data/signins.hpp"

#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;

// The key is the SHA-256 of the address's lower-case text, as the unique
// index on users compares addresses.
constexpr std::string_view kRefusal = R"sql(
SELECT greatest(1, ceil(extract(epoch FROM window_end - now())))::bigint
FROM sign_in_attempts
WHERE address_hash = sha256(convert_to(lower($1), 'UTF8')) AND window_end > now()
  AND failures >= $2)sql";

// One statement, so simultaneous failures are all counted. With a window of 900 s, failures at 0 s
// and 300 s give a count of 2 and an end still at 900 s; one at 1000 s restarts at 1 with the end
// at 1900 s.
constexpr std::string_view kCountFailure = R"sql(
INSERT INTO sign_in_attempts AS a (address_hash, failures, window_end)
VALUES (sha256(convert_to(lower($1), 'UTF8')), 1, now() + make_interval(secs => $2::float8))
ON CONFLICT (address_hash) DO UPDATE SET
    failures = CASE WHEN a.window_end > now() THEN a.failures + 1 ELSE 1 END,
    window_end = CASE WHEN a.window_end > now() THEN a.window_end ELSE EXCLUDED.window_end END)sql";

constexpr std::string_view kClearFailures = R"sql(
DELETE FROM sign_in_attempts WHERE address_hash = sha256(convert_to(lower($1), 'UTF8')))sql";

constexpr std::string_view kDeleteExpired = R"sql(
DELETE FROM sign_in_attempts WHERE window_end <= now())sql";

}  // namespace

Status SignInAttemptModel::Check(std::string_view email, std::int64_t allowed) const {
    auto row = DB->QueryRow(db::deadline3s(), kRefusal, email, allowed);
    // No row means no refusal: the address has no failures, its window has passed, or its count is
    // below the limit.
    if (!row) return row.error().Is(platform::pg::ErrNoRows) ? Status{} : Status(row.error());
    std::int64_t wait = 0;
    if (Status s = row->Scan(wait); !s) return s.error();
    return platform::Error::WithDetail(
        std::string(ErrTooManySignIns.Text()),
        std::make_shared<const RetryAfter>(std::chrono::seconds(wait)), &ErrTooManySignIns);
}

Status SignInAttemptModel::CountFailure(std::string_view email,
                                        std::chrono::nanoseconds window) const {
    const double seconds = std::chrono::duration<double>(window).count();
    auto r = DB->Exec(db::deadline3s(), kCountFailure, email, seconds);
    if (!r) return r.error();
    return {};
}

Status SignInAttemptModel::Clear(std::string_view email) const {
    auto r = DB->Exec(db::deadline3s(), kClearFailures, email);
    if (!r) return r.error();
    return {};
}

Result<std::int64_t> SignInAttemptModel::DeleteExpired() const {
    return DB->Exec(db::deadline5s(), kDeleteExpired);
}

}  // namespace data
