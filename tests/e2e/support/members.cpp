/*
 * Creates many signed-in members with one SQL statement and returns their ids and bearer tokens.
 * The database stores only the SHA-256 digest of a token, so the plain text is available solely
 * from this statement's result.
 */
#include "tests/e2e/support/members.hpp"

namespace e2e {

std::vector<Member> SeedMembers(const ScratchDatabase& db, int n, const std::string& role,
                                bool activated, const std::string& validity) {
    // Each step feeds the next: users, their identities, a random plain token per identity, the
    // token's digest, and the role link. An empty role joins no row, so no link is made. The
    // result is packed into one string because Query returns a single value.
    const std::string sql = R"sql(
WITH u AS (
  INSERT INTO users (email, phone_number, country, name, date_of_birth, address, activated)
  SELECT 'm' || g || '-' || md5(random()::text) || '@e2e.test', '+43 1 234', 'AT', 'Member',
     '1990-01-01T00:00:00Z', 'Wien', )sql" +
                            std::string(activated ? "true" : "false") + R"sql(
  FROM generate_series(1, )sql" +
                            std::to_string(n) +
                            R"sql() g RETURNING id),
i AS (INSERT INTO user_identities (provider_id, user_id, provider_user_id, password)
  SELECT 1, id, 'e2e-' || id, '\x00'::bytea FROM u RETURNING id, user_id),
k AS (SELECT id AS identity_id, user_id,
         upper(substr(md5(random()::text || user_id), 1, 26)) AS plain FROM i),
t AS (INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope)
  SELECT sha256(convert_to(plain, 'UTF8')), user_id, identity_id,
         now() + interval ')sql" +
                            validity +
                            R"sql(', 'authentication' FROM k),
r AS (INSERT INTO users_roles (user_id, role_id)
  SELECT u.id, roles.id FROM u JOIN roles ON roles.code = ')sql" +
                            role + R"sql(')
SELECT string_agg(user_id || ':' || plain, ',' ORDER BY user_id) FROM k)sql";
    std::vector<Member> out;
    const std::string rows = db.Query(sql);
    // Splits "7:AB,9:CD" into {7, "AB"} and {9, "CD"}; the last entry has no comma, so the end of
    // the string stands in. With n = 0 the aggregate is null, Query gives "" and the loop does not
    // run.
    for (size_t at = 0; at < rows.size();) {
        size_t colon = rows.find(':', at);
        size_t comma = rows.find(',', colon);
        if (comma == std::string::npos) comma = rows.size();
        out.push_back(
            {std::stoll(rows.substr(at, colon - at)), rows.substr(colon + 1, comma - colon - 1)});
        at = comma + 1;
    }
    return out;
}

}  // namespace e2e
