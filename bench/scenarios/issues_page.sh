# GET /issues with a session cookie and 50 issues listed, against pgbench
# running the statements that page runs (identity by token, member,
# permissions, the newest 50 issues, the member's blind signatures among them),
# prepared, at the same concurrency. Rounds alternate between the two; the
# row gives the medians.
# Sourced by bench/run: $dsn, $scratch, $pids, $cores, $duration,
# $connections and the helper `row` are at hand.

# A server of its own whose pool opens as many connections as pgbench does.
issues_page_port=$(scripts/free-port)
build/bin/molvan -port "$issues_page_port" -db-dsn "$dsn" -env production -limiter-enabled=false \
  -db-max-open-conns "$connections" -db-max-idle-conns "$connections" \
  >"$scratch/issues_page.log" 2>&1 &
issues_page_pid=$!
pids+=("$issues_page_pid")
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$issues_page_port/v1/healthcheck" >/dev/null && break
  sleep 0.1
done

# An activated member made admin, one issue with a real key through the API, 49 copies of it.
issues_page_email="bench-issues-$$@example.org"
issues_page_token=$(curl -fs -X POST "http://127.0.0.1:$issues_page_port/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$issues_page_email\", \"email\": \"$issues_page_email\", \"password\": \"bench-password\", \"name\": \"Bench\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')
issues_page_uid=$(psql "$dsn" -Atc "SELECT id FROM users WHERE email = '$issues_page_email'")
psql "$dsn" -qc "UPDATE users SET activated = true WHERE id = $issues_page_uid" \
  -c "INSERT INTO users_roles (user_id, role_id) SELECT $issues_page_uid, id FROM roles WHERE code = 'admin'"
curl -fs -X POST -H "Authorization: Bearer $issues_page_token" "http://127.0.0.1:$issues_page_port/v1/issues" \
  -d '{"title": "Radwege in der Innenstadt", "description": "Sollen die Radwege ausgebaut werden?", "start_time": "2026-05-01T09:30:00Z", "end_time": "2026-06-01T18:00:00Z", "options": ["Ja", "Nein", "Enthaltung"]}' >/dev/null
psql "$dsn" -qc "INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem)
  SELECT title || ' ' || g, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem
  FROM issues, generate_series(2, 50) g WHERE id = (SELECT min(id) FROM issues)"

# The statements as the server sends them; the empty title filter is written
# out, since pgbench cannot hold an empty variable.
issues_page_hash=$(printf '%s' "$issues_page_token" | sha256sum | cut -d' ' -f1)
issues_page_ids=$(psql "$dsn" -Atc "SELECT id FROM issues ORDER BY id DESC LIMIT 50")
issues_page_vars=(-D "hash=\\x$issues_page_hash" -D scope=authentication
  -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" -D "uid=$issues_page_uid" -D limit=50 -D offset=0)
cat >"$scratch/issues_page.sql" <<'SQL'
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
SELECT permissions.code
FROM permissions
INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id
INNER JOIN roles ON roles_permissions.role_id = roles.id
INNER JOIN users_roles ON users_roles.role_id = roles.id
WHERE users_roles.user_id = :uid;
SELECT COUNT(*) OVER(), id, title, description, start_time, end_time, created, version
FROM issues
WHERE (to_tsvector('simple', title) @@ plainto_tsquery('simple', '') OR '' = '')
ORDER BY id DESC, id ASC
LIMIT :limit OFFSET :offset;
SQL
issues_page_vars+=(-D "ids={$(echo $issues_page_ids | tr ' ' ',')}")
echo "SELECT issue_id FROM blind_signs WHERE user_id = :uid AND issue_id = ANY(:ids::bigint[]);" \
  >>"$scratch/issues_page.sql"

# The page must be the real one: 200 and all 50 issues in it.
issues_page_url="http://127.0.0.1:$issues_page_port/issues"
listed=$(curl -fs -b "session=$issues_page_token" "$issues_page_url" | grep -c 'class="issue-list__item"')
[[ "$listed" == 50 ]] || { echo "issues_page: the page lists $listed issues, not 50" >&2; exit 1; }

issues_page_ours=()
issues_page_ref=()
for _ in 1 2 3; do
  issues_page_ours+=("$(wrk -t "$cores" -c "$connections" -d "${duration}s" \
    -H "Cookie: session=$issues_page_token" "$issues_page_url" | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors: sys.exit("wrk saw non-2xx answers: " + errors.group(1))
print(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))')")
  issues_page_ref+=("$(pgbench -n -M prepared -c "$connections" -j "$cores" -T "$duration" \
    "${issues_page_vars[@]}" -f "$scratch/issues_page.sql" "$dsn" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p')")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
echo "INFO issues_page rounds: ours=${issues_page_ours[*]} ref=${issues_page_ref[*]}"
row issues_page "$(median "${issues_page_ours[@]}")" "$(median "${issues_page_ref[@]}")" \
  "pages/s (ref: pgbench on the same statements)"
kill "$issues_page_pid" 2>/dev/null || true
wait "$issues_page_pid" 2>/dev/null || true
