# Cost flat in the data: the same requests against a small party (1,000
# members, 1,000 issues, 10,000 ballots) and a large one (100,000 members,
# 100,000 issues, 1,000,000 ballots of which issue 1 holds 500,000; with
# BENCH_SCALE=full 1,000,000 / 1,000,000 / 5,000,000 and 1,000,000 in issue
# 1), both built with generate_series in databases of their own. Each request
# runs 8 connections for $duration seconds against one server per database,
# small and large interleaved over three rounds; one row a request:
#   BENCH scale_<name> ours=<large p95> ref=<small p95> unit=ms ratio=<large/small>
# and scale_ballots_full_read: reading issue 1's whole box in pages of
# 100,000, in ms per 1,000,000 ballots (ref: the 3,000 ms goal).
# Sourced by bench/run: $dsn, $scratch, $pids, $cores, $duration and `row`.
# rows: scale_issues_first scale_issues_page_50000 scale_issues_middle_page
# rows: scale_issues_search_common scale_issues_search_rare scale_issues_sort_title
# rows: scale_issue_big scale_ballots_first scale_web_issues scale_web_issue_big
# rows: scale_users scale_web_users scale_issues_sort_title_middle
# rows: scale_issues_sort_description_desc_middle scale_users_sort_name_middle
# rows: scale_users_sort_created_desc_middle scale_ballots_full_read
scale_dir="$scratch/scale"
mkdir -p "$scale_dir"
if [[ "${BENCH_SCALE:-}" == full ]]; then
  scale_large=(1000000 1000000 5000000 1000000)
else
  scale_large=(100000 100000 1000000 500000)
fi
scale_small=(1000 1000 10000 5000)

# scale_fill <db> <members> <issues> <ballots> <ballots of issue 1>
scale_fill() {
  psql "$dsn" -qc "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
  scripts/migrate "$dsn dbname=$1" migrations/molvan >/dev/null
  psql "$dsn dbname=$1" -X -q -v ON_ERROR_STOP=1 -v members="$2" -v issues="$3" \
    -v ballots="$4" -v big="$5" <<'SQL'
-- Every twentieth title holds "Umwelt", one holds "Seltenwort"; two options
-- an issue; ballots with unique 256-byte signatures in no order of casting.
INSERT INTO users (email, phone_number, country, name, date_of_birth, address, activated)
SELECT 'member' || g || '@example.org', '+43 1 ' || g, 'AT', 'Mitglied ' || md5(g::text),
       date '1950-01-01' + (g % 20000), 'Gasse ' || g, true
FROM generate_series(1, :members) g;
INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem)
SELECT 'Antrag ' || md5(g::text) || CASE WHEN g % 20 = 0 THEN ' Umwelt' ELSE '' END
           || CASE WHEN g = :issues / 2 THEN ' Seltenwort' ELSE '' END,
       'Beschreibung ' || md5((g * 7)::text), now() - interval '1 day', now() + interval '30 days',
       decode('c0' || repeat(md5(g::text), 16), 'hex'), 65537,
       convert_to(repeat(md5((g + 1)::text), 53), 'UTF8')
FROM generate_series(1, :issues) g;
INSERT INTO options (issue_id, label)
SELECT i, l FROM generate_series(1, :issues) i, (VALUES ('Ja'), ('Nein')) o(l) ORDER BY i, l;
INSERT INTO votes (option_id, nonce, signature)
SELECT CASE WHEN g <= :big THEN 1 + g % 2 ELSE 3 + g % ((:issues - 1) * 2) END,
       sha256(int8send(-g)),
       sha256(int8send(g)) || sha256(int8send(g + 10000000000)) || sha256(int8send(g + 20000000000))
    || sha256(int8send(g + 30000000000)) || sha256(int8send(g + 40000000000))
    || sha256(int8send(g + 50000000000)) || sha256(int8send(g + 60000000000))
    || sha256(int8send(g + 70000000000))
FROM generate_series(1, :ballots) g;
INSERT INTO blind_signs (user_id, issue_id) SELECT u, 1 FROM generate_series(1, least(:members, :big)) u;
VACUUM ANALYZE;
SQL
}

# scale_serve <db> -> sets scale_port and scale_token (an admin's bearer token)
scale_serve() {
  scale_port=$(scripts/free-port)
  "$bin/molvan" -port "$scale_port" -db-dsn "$dsn dbname=$1" -env production \
    -limiter-enabled=false >"$scale_dir/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$scale_port/v1/healthcheck" >/dev/null && break; sleep 0.1; done
  local email="bench-scale@example.org"
  scale_token=$(curl -fs -X POST "http://127.0.0.1:$scale_port/v1/users" \
    -d "{\"provider_id\": 1, \"username\": \"$email\", \"email\": \"$email\", \"password\": \"bench-password\", \"name\": \"Bench\"}" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')
  psql "$dsn dbname=$1" -qc "UPDATE users SET activated = true WHERE email = '$email'" \
    -c "INSERT INTO users_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r WHERE u.email = '$email' AND r.code = 'admin'"
}

echo "scale: filling the databases" >&2
scale_fill scale_small "${scale_small[@]}"
scale_fill scale_large "${scale_large[@]}"
scale_serve scale_small
small_port=$scale_port small_token=$scale_token
scale_serve scale_large
large_port=$scale_port large_token=$scale_token

cat >"$scale_dir/p95.lua" <<'LUA'
done = function(summary, latency, requests)
  local bad = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.timeout
  io.write(string.format("P95 %.3f BAD %d\n", latency:percentile(95) / 1000, bad))
end
LUA
# scale_p95 <port> <token> <path> [connections] -> p95 in ms (fails on any
# error answer)
scale_p95() {
  wrk -t 2 -c "${4:-8}" -d "${duration}s" -s "$scale_dir/p95.lua" \
    -H "Authorization: Bearer $2" -H "Cookie: session=$2" "http://127.0.0.1:$1$3" |
    /usr/bin/python3 -c '
import re, sys
m = re.search(r"P95 ([\d.]+) BAD (\d+)", sys.stdin.read())
if int(m.group(2)): sys.exit("scale: error answers from " + sys.argv[1] + ": " + m.group(2))
print(m.group(1))' "$3"
}

scale_deep=$(( ${scale_large[1]} / 20 / 2 ))
scale_requests=(
  "issues_first /v1/issues"
  "issues_page_50000 /v1/issues?page=50000"
  "issues_middle_page /v1/issues?page=$scale_deep"
  "issues_search_common /v1/issues?title=Umwelt"
  "issues_search_rare /v1/issues?title=Seltenwort"
  "issues_sort_title /v1/issues?sort=title"
  "issue_big /v1/issues/1"
  "ballots_first /v1/issues/1/ballots"
  "web_issues /issues"
  "web_issue_big /issues/1"
  "users /v1/users"
  "web_users /users"
  "issues_sort_title_middle /v1/issues?sort=title&page=$scale_deep"
  "issues_sort_description_desc_middle /v1/issues?sort=-description&page=$scale_deep"
  "users_sort_name_middle /v1/users?sort=name&page=$scale_deep"
  "users_sort_created_desc_middle /v1/users?sort=-created&page=$scale_deep"
)
for req in "${scale_requests[@]}"; do
  read -r name path <<<"$req"
  scale_large_p95() { scale_p95 "$large_port" "$large_token" "$path"; }
  scale_small_p95() { scale_p95 "$small_port" "$small_token" "$path"; }
  interleave "scale_$name" scale_large_p95 scale_small_p95
  read -r ours ref < <(median_round "scale_$name")
  row "scale_$name" "$ours" "$ref" ms
done

# 16 connections of rare-word searches: no error answer (scale_p95 fails on one).
scale_p95 "$large_port" "$large_token" "/v1/issues?title=Seltenwort" 16 >/dev/null

# The whole box of issue 1, page after page, three times; the median. The
# cursor is read off each page's end, so the client costs next to nothing.
scale_full_read() {
  local after="" t0 t1 n=0 page
  page="$scale_dir/page.json"
  t0=$(date +%s%N)
  while :; do
    curl -fs -o "$page" -H "Authorization: Bearer $large_token" \
      "http://127.0.0.1:$large_port/v1/issues/1/ballots?page_size=100000${after:+&after=$after}"
    n=$((n + $(grep -c '"signature"' "$page" || true)))
    after=$(tail -c 1200 "$page" | sed -n 's/.*"next_after": *"\([0-9a-f]*\)".*/\1/p')
    [[ -n "$after" ]] || break
  done
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000 * 1000 / n )) $n"  # ms per 1,000,000 ballots
}
scale_goal() { echo 3000; }
interleave scale_ballots_full_read scale_full_read scale_goal
read -r ms n ref < <(median_round scale_ballots_full_read)
row scale_ballots_full_read "$ms" "$ref" "ms per 1000000 ballots (ref: the goal)" "ballots=$n"
