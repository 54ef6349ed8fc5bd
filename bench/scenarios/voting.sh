# Issues and the anonymous vote, each beside the limit this machine sets for it:
#   vote        POST /v1/votes with distinct pre-computed valid votes, against the
#               lower of pgbench running the vote's statements and
#               `openssl speed -multi` verifications with every core verifying;
#   blind_sign  POST /v1/issues/:id/blind-sign by distinct members, against
#               the lower of pgbench running the request's statements and
#               `openssl speed -multi` signatures with every core signing;
#   create_issue POST /v1/issues, against 2048-bit key generations per second
#               with every core generating.
# Sourced by bench/run (helpers, $port, $dsn, $scratch, $cores at hand).
voting_dir="$scratch/voting"
mkdir -p "$voting_dir"
voting_url="http://127.0.0.1:$port"
voting_votes=${BENCH_VOTES:-$((40000 * duration))}
voting_members=${BENCH_MEMBERS:-30000}
voting_sign_issues=${BENCH_SIGN_ISSUES:-10}

voting_psql() { psql "$dsn" -v ON_ERROR_STOP=1 -qAt "$@"; }

# voting_wrk <lua script> <path> -> "<requests/s>"; any non-2xx answer fails the run.
voting_wrk() {
  wrk -t "$cores" -c "$connections" -d "${duration}s" -s "$1" "$voting_url$2" |
    /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors: sys.exit("wrk saw non-2xx answers: " + errors.group(1) + "\n" + text)
print(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))'
}

# voting_seed <count> <role> -> one bearer token per line. Plain SQL: bcrypt for
# thousands of members would take minutes, and tokens need only their digest.
voting_seed() {
  voting_psql -c "
WITH u AS (
  INSERT INTO users (email, phone_number, country, name, date_of_birth, address, activated)
  SELECT 'bench-$2-' || g || '-' || md5(random()::text) || '@bench.test', '+43 1', 'AT',
         'Bench', '1990-01-01T00:00:00Z', 'Wien', true
  FROM generate_series(1, $1) g RETURNING id),
i AS (INSERT INTO user_identities (provider_id, user_id, provider_user_id, password)
      SELECT 1, id, 'bench-' || id, '\\x00'::bytea FROM u RETURNING id, user_id),
k AS (SELECT id AS identity_id, user_id,
             upper(substr(md5(random()::text || user_id), 1, 26)) AS plain FROM i),
t AS (INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope)
      SELECT sha256(convert_to(plain, 'UTF8')), user_id, identity_id,
             now() + interval '1 day', 'authentication' FROM k),
r AS (INSERT INTO users_roles (user_id, role_id)
      SELECT u.id, roles.id FROM u JOIN roles ON roles.code = '$2')
SELECT plain FROM k"
}

voting_admin=$(voting_seed 1 admin)
voting_issue_body='{"title":"Bench","description":"a benchmark issue","start_time":"2026-01-01T00:00:00Z","end_time":"2026-02-01T00:00:00Z","options":["yes","no","abstain"]}'
voting_create() {  # -> the new issue's id
  curl -fs -X POST -H "Authorization: Bearer $voting_admin" -H 'Content-Type: application/json' \
    -d "$voting_issue_body" "$voting_url/v1/issues" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["issue"]["id"])'
}

# Every core signing and verifying at once. One core's rate times the cores
# over-states that on a shared machine: 2,079 signatures/s on one core against
# 1,709 each with all 15 signing.
read -r voting_sign_all voting_verify_all < <(openssl speed -seconds 3 -multi "$cores" rsa2048 2>/dev/null |
  awk '/^rsa 2048 bits/ {print $6, $7}')

# ---- vote -----------------------------------------------------------------
voting_issue=$(voting_create)
voting_option=$(voting_psql -c "SELECT min(id) FROM options WHERE issue_id = $voting_issue")
voting_psql -c "SELECT convert_from(rsa_private_pem, 'UTF8') FROM issues WHERE id = $voting_issue" \
  >"$voting_dir/key.pem"
# Signs digests with the issue's key as a member's client would end up with
# them (raw RSA, no padding), one file of bodies per wrk thread.
/usr/bin/python3 - "$voting_dir" "$voting_issue" "$voting_option" "$voting_votes" "$cores" <<'PY'
import base64, ctypes, hashlib, json, multiprocessing, os, struct, sys
out, issue, first_option, total, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

def work(tid):
    lib = ctypes.CDLL("libcrypto.so.3")
    lib.BIO_new_mem_buf.restype = ctypes.c_void_p
    lib.BIO_new_mem_buf.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.PEM_read_bio_RSAPrivateKey.restype = ctypes.c_void_p
    lib.PEM_read_bio_RSAPrivateKey.argtypes = [ctypes.c_void_p] * 4
    lib.RSA_private_encrypt.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
    pem = open(os.path.join(out, "key.pem"), "rb").read()
    rsa = lib.PEM_read_bio_RSAPrivateKey(lib.BIO_new_mem_buf(pem, len(pem)), None, None, None)
    sig = ctypes.create_string_buffer(256)
    with open(os.path.join(out, "votes.%d.txt" % tid), "w") as f:
        for j in range(tid, total, threads):
            option = first_option + j % 3
            nonce = struct.pack(">Q", j) + os.urandom(8)
            digest = hashlib.sha256(struct.pack(">qq", issue, option) + nonce).digest()
            if lib.RSA_private_encrypt(256, digest.rjust(256, b"\0"), sig, rsa, 3) != 256:
                sys.exit("signing failed")
            f.write(json.dumps({"issue_id": issue, "option_id": option,
                                "nonce": base64.b64encode(nonce).decode(),
                                "signature": base64.b64encode(sig.raw.lstrip(b"\0")).decode()}) + "\n")

with multiprocessing.Pool(threads) as pool:
    pool.map(work, range(threads))
PY
cat >"$voting_dir/vote.lua" <<LUA
local next_id = 0
function setup(thread) thread:set("tid", next_id); next_id = next_id + 1 end
function init(args)
  bodies = {}
  for line in io.lines("$voting_dir/votes." .. tid .. ".txt") do bodies[#bodies + 1] = line end
  i = 0
end
function request()
  -- Past the end a body repeats, is answered 409 and fails the run: raise BENCH_VOTES.
  i = i + 1
  return wrk.format("POST", "/v1/votes", {["Content-Type"] = "application/json"}, bodies[i])
end
LUA
voting_vote_rate=$(voting_wrk "$voting_dir/vote.lua" /v1/votes)
voting_stored=$(voting_psql -c "SELECT count(*) FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = $voting_issue")
echo "vote: $voting_stored votes stored" >&2

cat >"$voting_dir/vote.sql" <<'SQL'
SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created, version FROM issues WHERE id = :issue;
SELECT issue_id FROM options WHERE id = :opt;
INSERT INTO votes (option_id, nonce, signature) VALUES (:opt, decode(md5(random()::text), 'hex'), decode(repeat(md5(random()::text || clock_timestamp()::text), 16), 'hex')) RETURNING id, created;
SQL
voting_pgbench=$(pgbench -n -M prepared -c 25 -j "$cores" -T "$duration" -D issue="$voting_issue" \
  -D opt="$voting_option" -f "$voting_dir/vote.sql" "$dsn" 2>/dev/null |
  awk '/^tps = / {print $3}')
voting_vote_limit=$(/usr/bin/python3 -c "print(round(min($voting_pgbench, $voting_verify_all), 1))")
echo "vote: pgbench $voting_pgbench tps, verify $voting_verify_all/s on every core" >&2
row vote "$voting_vote_rate" "$voting_vote_limit" "votes/s"

# ---- blind_sign -----------------------------------------------------------
voting_seed "$voting_members" viewer >"$voting_dir/members.txt"
voting_sign_paths=()
for _ in $(seq "$voting_sign_issues"); do
  voting_sign_paths+=("\"/v1/issues/$(voting_create)/blind-sign\"")
done
voting_blinded=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(b"\x01" + os.urandom(254)).decode())')
cat >"$voting_dir/sign.lua" <<LUA
local next_id = 0
function setup(thread) thread:set("tid", next_id); next_id = next_id + 1 end
local paths = {$(IFS=,; echo "${voting_sign_paths[*]}")}
local body = '{"blinded_vote":"$voting_blinded"}'
function init(args)
  tokens = {}
  for line in io.lines("$voting_dir/members.txt") do tokens[#tokens + 1] = line end
  i = tid
end
function request()
  -- Each (member, issue) pair once; past the last one the 409s fail the run.
  local member = i % #tokens
  local issue = math.floor(i / #tokens) % #paths
  i = i + $cores
  return wrk.format("POST", paths[issue + 1], {["Content-Type"] = "application/json",
    ["Authorization"] = "Bearer " .. tokens[member + 1]}, body)
end
LUA
voting_sign_rate=$(voting_wrk "$voting_dir/sign.lua" /v1/issues)
# The request's statements under pgbench at the pool's concurrency (25): the
# member by token, the member, the permissions, the issue and the request's
# row, into a copy of the table so that random members never collide.
voting_admin_hash=$(printf '%s' "$voting_admin" | sha256sum | cut -d' ' -f1)
voting_admin_id=$(voting_psql -c "SELECT user_id FROM tokens WHERE hash = '\\x$voting_admin_hash'")
voting_psql -c "CREATE TABLE bench_blind_signs (LIKE blind_signs INCLUDING ALL)"
cat >"$voting_dir/sign.sql" <<'SQL'
\set uid random(1, 2000000000)
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version FROM user_identities ui INNER JOIN tokens ON ui.id = tokens.user_identity_id WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created, last_login, activated, version FROM users WHERE id = :me;
SELECT permissions.code FROM permissions INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id INNER JOIN roles ON roles_permissions.role_id = roles.id INNER JOIN users_roles ON users_roles.role_id = roles.id WHERE users_roles.user_id = :me;
SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created, version FROM issues WHERE id = :issue;
INSERT INTO bench_blind_signs (user_id, issue_id) VALUES (:uid, :issue) ON CONFLICT DO NOTHING RETURNING created;
SQL
voting_sign_pgbench=$(pgbench -n -M prepared -c 25 -j "$cores" -T "$duration" \
  -D "hash=\\x$voting_admin_hash" -D scope=authentication -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" \
  -D me="$voting_admin_id" -D issue="$voting_issue" -f "$voting_dir/sign.sql" "$dsn" 2>/dev/null |
  awk '/^tps = / {print $3}')
voting_psql -c "DROP TABLE bench_blind_signs"
voting_sign_limit=$(/usr/bin/python3 -c "print(round(min($voting_sign_pgbench, $voting_sign_all), 1))")
echo "blind_sign: pgbench $voting_sign_pgbench tps, sign $voting_sign_all/s on every core" >&2
row blind_sign "$voting_sign_rate" "$voting_sign_limit" "signatures/s (ref: min(pgbench, signing on every core))"

# ---- create_issue ---------------------------------------------------------
cat >"$voting_dir/create.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $voting_admin"
wrk.body = '$voting_issue_body'
LUA
voting_create_rate=$(voting_wrk "$voting_dir/create.lua" /v1/issues)
# Every core generating keys in process, for as long as the server did.
voting_keygen_pids=()
for c in $(seq "$cores"); do
  /usr/bin/python3 -c '
import ctypes, sys, time
lib = ctypes.CDLL("libcrypto.so.3")
for f in ("RSA_new", "BN_new"):
    getattr(lib, f).restype = ctypes.c_void_p
lib.BN_set_word.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
lib.RSA_generate_key_ex.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
lib.RSA_free.argtypes = [ctypes.c_void_p]
e = lib.BN_new()
lib.BN_set_word(e, 65537)
end, n = time.monotonic() + float(sys.argv[1]), 0
while time.monotonic() < end:
    rsa = lib.RSA_new()
    if lib.RSA_generate_key_ex(rsa, 2048, e, None) != 1:
        sys.exit("key generation failed")
    lib.RSA_free(rsa)
    n += 1
print(n / float(sys.argv[1]))' "$duration" >"$voting_dir/keygen.$c" &
  voting_keygen_pids+=($!)
done
for pid in "${voting_keygen_pids[@]}"; do wait "$pid"; done
voting_keygen=$(cat "$voting_dir"/keygen.* | /usr/bin/python3 -c 'import sys; print(round(sum(float(l) for l in sys.stdin), 2))')
row create_issue "$voting_create_rate" "$voting_keygen" "issues/s"
