# GET /issues with a session cookie and 50 issues listed, against pgbench
# running the statements that page runs (identity by token, member,
# permissions, the newest 50 issues, the member's blind signatures among them),
# prepared, at the same concurrency. Rounds alternate between the two; the
# row gives the median round.
# rows: issues_page

# A server of its own whose pool opens as many connections as pgbench does.
issues_page_port=$(scripts/free-port)
start_molvan "$issues_page_port" "$scratch/issues_page.log" \
  -db-max-open-conns "$connections" -db-max-idle-conns "$connections"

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

# The statements as the server sends them (bench/sql/issues_page.sql); the
# empty title filter is written out, since pgbench cannot hold an empty
# variable. Checked to read the member, the permissions, the same 50 issues
# and no blind signature, as the page does, before they are timed.
issues_page_hash=$(printf '%s' "$issues_page_token" | sha256sum | cut -d' ' -f1)
issues_page_identity=$(psql "$dsn" -Atc "SELECT id FROM user_identities WHERE user_id = $issues_page_uid")
issues_page_ids=$(psql "$dsn" -Atc "SELECT id FROM issues ORDER BY id DESC LIMIT 50" | paste -sd,)
issues_page_vars=(-D "hash=\\x$issues_page_hash" -D scope=authentication
  -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" -D "uid=$issues_page_uid" -D limit=50 -D offset=0
  -D "ids={$issues_page_ids}")
reference_check bench/sql/issues_page.sql "${issues_page_vars[@]}" \
  --expect "col1=$issues_page_identity" --expect "col1=$issues_page_uid" --expect "rows>0" \
  --expect "col2=$issues_page_ids" --expect "rows=0"

# The page must be the real one: 200 and all 50 issues in it.
issues_page_url="http://127.0.0.1:$issues_page_port/issues"
listed=$(curl -fs -b "session=$issues_page_token" "$issues_page_url" | grep -c 'class="issue-list__item"') || true
[[ "$listed" == 50 ]] || bench_fail "issues_page: the page lists $listed issues, not 50"

issues_page_ours() { wrk_run "$issues_page_url" -H "Cookie: session=$issues_page_token"; }
issues_page_ref() {
  pgbench_run -M prepared -c "$connections" -j "$cores" -T "$duration" \
    "${issues_page_vars[@]}" -f bench/sql/issues_page.sql "$dsn"
}
interleave issues_page issues_page_ours issues_page_ref
read -r ours _ ref < <(median_round issues_page)
row issues_page "$ours" "$ref" "pages/s (ref: pgbench on the same statements)"
