# GET /v1/users/me with a bearer token against pgbench running the three
# statements that request runs (bench/sql/users_me.sql: identity by token,
# then the member twice, once to authenticate, once to answer), prepared, at
# the same concurrency. Then logins per second against bcrypt at cost 12 on
# every core at once. Both interleaved with their references.
# rows: users_me users_me_p99 logins

# A server of its own whose pool opens as many connections as pgbench does, so
# both sides run the statements at the same concurrency.
users_me_port=$(scripts/free-port)
start_molvan "$users_me_port" "$scratch/users_me.log" \
  -db-max-open-conns "$connections" -db-max-idle-conns "$connections"

users_me_email="bench-$$@example.org"
users_me_password="bench-password"
users_me_token=$(curl -fs -X POST "http://127.0.0.1:$users_me_port/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$users_me_email\", \"email\": \"$users_me_email\", \"password\": \"$users_me_password\", \"name\": \"Bench\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')

# The statements exactly as the server sends them, with the token's digest,
# scope and a current time as parameters; checked to read the member the
# request reads before they are timed.
read -r users_me_user_id users_me_identity < <(psql "$dsn" -AtF ' ' -c \
  "SELECT u.id, ui.id FROM users u JOIN user_identities ui ON ui.user_id = u.id WHERE u.email = '$users_me_email'")
users_me_hash=$(printf '%s' "$users_me_token" | sha256sum | cut -d' ' -f1)
users_me_vars=(-D "hash=\\x$users_me_hash" -D scope=authentication
  -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" -D "uid=$users_me_user_id")
reference_check bench/sql/users_me.sql "${users_me_vars[@]}" \
  --expect "col1=$users_me_identity" --expect "col1=$users_me_user_id" --expect "col1=$users_me_user_id"

users_me_ours() {
  wrk_run "http://127.0.0.1:$users_me_port/v1/users/me" -H "Authorization: Bearer $users_me_token"
}
users_me_ref() {  # -> "<tps> <p99 ms>"
  pgbench_run --p99 "$scratch/users_me_pgbench" -M prepared -c "$connections" -j "$cores" -T "$duration" \
    --sampling-rate 0.1 "${users_me_vars[@]}" -f bench/sql/users_me.sql "$dsn"
}
interleave users_me users_me_ours users_me_ref
read -r ours _ ref _ < <(median_round users_me 0)
row users_me "$ours" "$ref" "requests/s"
read -r _ ours _ ref < <(median_round users_me 1)
row users_me_p99 "$ours" "$ref" "ms, lower is better (ref: pgbench p99)"

# Logins: each is one bcrypt comparison at cost 12 on the handler pool. Two
# in flight a core keep every core busy; 64 would queue for longer than wrk
# waits for an answer on few cores, and a timed-out login counts for nothing.
# The logins still running when the window closes count for nothing either:
# on average half a login a core, so a window of T seconds at r logins a
# second per core reads 1 - 1/(2rT) of the rate. At r = 1 (a busy machine)
# 5 s read 0.9, 10 s read 0.95; hence at least 10 s. The reference counts
# each process's finished hashes over its own time and loses nothing.
cat >"$scratch/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email": "$users_me_email", "password": "$users_me_password"}'
LUA
logins_ours() {
  local rate
  rate=$(duration=$((duration > 10 ? duration : 10)) connections=$((cores * 2)) wrk_run "http://127.0.0.1:$users_me_port/v1/tokens/authentication" \
    --timeout 10s -s "$scratch/login.lua")
  echo "${rate%% *}"
}
logins_ref() {  # bcrypt at cost 12 in one process per core, all at once
  /usr/bin/python3 -W ignore - "$cores" <<'PY'
import crypt, multiprocessing, sys, time
setting = crypt.crypt("bench-password", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
def rate(_):
    n, start = 0, time.perf_counter()
    while n < 4 or time.perf_counter() - start < 3:
        crypt.crypt("bench-password", setting)
        n += 1
    return n / (time.perf_counter() - start)
with multiprocessing.Pool(int(sys.argv[1])) as pool:
    print(round(sum(pool.map(rate, range(int(sys.argv[1])))), 1))
PY
}
interleave logins logins_ours logins_ref
read -r ours ref < <(median_round logins)
row logins "$ours" "$ref" "logins/s (ref: bcrypt cost 12 on every core at once)"
