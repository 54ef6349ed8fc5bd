# GET /v1/users/me with a bearer token against pgbench running the three
# statements that request runs (identity by token, then the member twice: once
# to authenticate, once to answer), prepared, at the same concurrency. Then
# logins per second against what bcrypt at cost 12 does on every core.
# Sourced by bench/run: $dsn, $scratch, $pids, $cores, $duration,
# $connections and the helper `row` are at hand.

# A server of its own whose pool opens as many connections as pgbench does, so
# both sides run the statements at the same concurrency.
users_me_port=$(scripts/free-port)
build/bin/molvan -port "$users_me_port" -db-dsn "$dsn" -env production -limiter-enabled=false \
  -db-max-open-conns "$connections" -db-max-idle-conns "$connections" \
  >"$scratch/users_me.log" 2>&1 &
users_me_pid=$!
pids+=("$users_me_pid")
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$users_me_port/v1/healthcheck" >/dev/null && break
  sleep 0.1
done

users_me_email="bench-$$@example.org"
users_me_password="bench-password"
users_me_token=$(curl -fs -X POST "http://127.0.0.1:$users_me_port/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$users_me_email\", \"email\": \"$users_me_email\", \"password\": \"$users_me_password\", \"name\": \"Bench\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')

# users_me_wrk <wrk arguments...> -> "<requests/s> <p99 ms>"; fails on any non-2xx answer.
users_me_wrk() {
  wrk -t "$cores" -c "$connections" --latency "$@" | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors: sys.exit("wrk saw non-2xx answers: " + errors.group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
print(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1), round(p99, 3))'
}

# The statements exactly as the server sends them, with the token's digest,
# scope and a current time as parameters.
users_me_user_id=$(psql "$dsn" -Atc "SELECT id FROM users WHERE email = '$users_me_email'")
users_me_hash=$(printf '%s' "$users_me_token" | sha256sum | cut -d' ' -f1)
cat >"$scratch/users_me.sql" <<'SQL'
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
SQL

# Ours and pgbench interleaved for BENCH_ROUNDS rounds (default 3): this
# machine's speed drifts by half within minutes, so each row gives the round
# whose ratio is the median.
users_me_rounds=${BENCH_ROUNDS:-3}
: >"$scratch/users_me.rounds"
for _ in $(seq "$users_me_rounds"); do
  read -r ours ours_p99 < <(users_me_wrk -d "${duration}s" -H "Authorization: Bearer $users_me_token" \
    "http://127.0.0.1:$users_me_port/v1/users/me")
  # pgbench logs a sample of its transactions' latencies (microseconds, third
  # column) for the p99 beside wrk's.
  rm -f "$scratch"/users_me_pgbench.*
  ref=$(cd "$scratch" && pgbench -n -M prepared -c "$connections" -j "$cores" -T "$duration" \
    -l --sampling-rate 0.1 --log-prefix users_me_pgbench \
    -D "hash=\\x$users_me_hash" -D scope=authentication -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" \
    -D "uid=$users_me_user_id" -f "$scratch/users_me.sql" "$dsn" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p')
  ref_p99=$(cat "$scratch"/users_me_pgbench.* | /usr/bin/python3 -c '
import sys
lat = sorted(int(l.split()[2]) for l in sys.stdin if l.strip())
print(round(lat[int(len(lat) * 0.99)] / 1000, 3))')
  echo "$ours $ref $ours_p99 $ref_p99" >>"$scratch/users_me.rounds"
  echo "users_me round: ours $ours ref $ref, p99 $ours_p99 ms ref $ref_p99 ms" >&2
done
# users_me_median <column of ours> <column of ref> -> "ours ref" of the median ratio's round
users_me_median() {
  /usr/bin/python3 - "$scratch/users_me.rounds" "$1" "$2" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
a, b = int(sys.argv[2]), int(sys.argv[3])
rows.sort(key=lambda r: float(r[a]) / float(r[b]))
r = rows[len(rows) // 2]
print(r[a], r[b])
PY
}
read -r ours ref < <(users_me_median 0 1)
read -r ours_p99 ref_p99 < <(users_me_median 2 3)
row users_me "$ours" "$ref" "requests/s"
row users_me_p99 "$ours_p99" "$ref_p99" "ms, lower is better (ref: pgbench p99)"

# Logins: each is one bcrypt comparison at cost 12 on the handler pool.
cat >"$scratch/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email": "$users_me_email", "password": "$users_me_password"}'
LUA
read -r ours _ < <(users_me_wrk -d 5s -s "$scratch/login.lua" "http://127.0.0.1:$users_me_port/v1/tokens/authentication")
ref=$(/usr/bin/python3 -W ignore - "$cores" <<'PY'
import crypt, sys, time
setting = crypt.crypt("bench-password", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
n, start = 8, time.perf_counter()
for _ in range(n):
    crypt.crypt("bench-password", setting)
print(round(n / (time.perf_counter() - start) * int(sys.argv[1]), 1))
PY
)
row logins "$ours" "$ref" "logins/s"
kill "$users_me_pid" 2>/dev/null || true
wait "$users_me_pid" 2>/dev/null || true
