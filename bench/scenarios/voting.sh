# Issues and the anonymous vote, each beside the limit this machine sets for it:
#   vote        POST /v1/votes with distinct pre-computed valid votes, against the
#               combined bound 1 / (1/pgbench + 1/crypto) of pgbench running the
#               vote's statements and `openssl speed -multi` verifications with
#               every core verifying: a vote pays for both on the same cores;
#   blind_sign  POST /v1/issues/:id/blind-sign by distinct members, against
#               the same bound of pgbench on the request's statements and
#               signatures with every core signing;
#   create_issue POST /v1/issues, against 2048-bit key generations per second
#               with every core generating.
# vote and blind_sign take turns with their references (both parts measured in
# each round) and consume prepared work: sized from a short calibration run,
# and should the server be faster, the load stops when the work is used up and
# the rate is what was done over the time it took.
# rows: vote blind_sign create_issue
voting_dir="$scratch/voting"
mkdir -p "$voting_dir"
voting_url="http://127.0.0.1:$port"
voting_sign_issues=${BENCH_SIGN_ISSUES:-10}

voting_psql() { psql "$dsn" -v ON_ERROR_STOP=1 -qAt "$@"; }

# voting_wrk <lua script> <path> -> "<requests/s>"; any non-2xx answer fails the run.
voting_wrk() {
  local rate
  rate=$(wrk_run "$voting_url$2" -s "$1")
  echo "${rate%% *}"
}

# voting_bound <pgbench tps> <crypto ops/s> -> the rate of both on the same cores
voting_bound() { /usr/bin/python3 -c "print(round(1 / (1 / $1 + 1 / $2), 1))"; }

# voting_crypto <sign|verify> -> operations per second with every core at it.
# One core's rate times the cores over-states that on a shared machine: 2,079
# signatures/s on one core against 1,709 each with all 15 signing.
voting_crypto() {
  local column=6
  [[ "$1" == verify ]] && column=7
  openssl speed -seconds 3 -multi "$cores" rsa2048 2>/dev/null |
    awk -v c="$column" '/^rsa 2048 bits/ {print $c}'
}

voting_seed() { seed_members "$1" "$2" "bench-$2"; }  # <count> <role> -> tokens

voting_admin=$(voting_seed 1 admin)
voting_issue_body='{"title":"Bench","description":"a benchmark issue","start_time":"2026-01-01T00:00:00Z","end_time":"2026-02-01T00:00:00Z","options":["yes","no","abstain"]}'
voting_create() {  # -> the new issue's id
  curl -fs -X POST -H "Authorization: Bearer $voting_admin" -H 'Content-Type: application/json' \
    -d "$voting_issue_body" "$voting_url/v1/issues" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["issue"]["id"])'
}
voting_admin_hash=$(printf '%s' "$voting_admin" | sha256sum | cut -d' ' -f1)
read -r voting_admin_id voting_admin_identity < <(voting_psql -F ' ' -c \
  "SELECT user_id, user_identity_id FROM tokens WHERE hash = '\\x$voting_admin_hash'")

# voting_needed <rate> -> the work for one round at that rate, with room
voting_needed() { /usr/bin/python3 -c "print(int($1 * $duration * 1.5) + 1000)"; }

# ---- vote -----------------------------------------------------------------
voting_issue=$(voting_create)
voting_option=$(voting_psql -c "SELECT min(id) FROM options WHERE issue_id = $voting_issue")
voting_psql -c "SELECT convert_from(rsa_private_pem, 'UTF8') FROM issues WHERE id = $voting_issue" \
  >"$voting_dir/key.pem"
voting_next_ballot=0
# voting_ballots <name> <count>: that many new votes in one file of bodies per
# wrk thread, $voting_dir/<name>.<thread>.txt.
voting_ballots() {
  bench/lib/ballots.py "$voting_dir/key.pem" "$voting_issue" "$voting_option" 3 \
    "$voting_next_ballot" "$2" "$cores" "$voting_dir/$1.%d.txt"
  voting_next_ballot=$((voting_next_ballot + $2))
}
vote_lua "$voting_dir/vote.lua" "$voting_dir/"

# Calibration: a few seconds' worth of ballots at a rate no server here
# reaches; the rounds then get what the measured rate needs, made up front.
voting_ballots calibration $((1500 * cores))
read -r voting_rate _ < <(duration=3 wrk_consume "$voting_dir/vote.lua" "$voting_url/v1/votes" calibration)
voting_per_round=$(voting_needed "$voting_rate")
echo "vote: calibration $voting_rate votes/s, $voting_per_round ballots a round" >&2
for r in $(seq "${BENCH_ROUNDS:-3}"); do voting_ballots "round$r" "$voting_per_round"; done

vote_vars=(-D "issue=$voting_issue" -D "opt=$voting_option")
reference_check bench/sql/vote.sql "${vote_vars[@]}" \
  --expect "col1=$voting_issue" --expect "col1=$voting_issue" --expect "rows=1"
vote_ours() {
  local rate
  rate=$(wrk_consume "$voting_dir/vote.lua" "$voting_url/v1/votes" "round$round")
  echo "${rate%% *}"
}
# voting_ref <statements> <sign|verify> <pgbench variables...> -> "<bound>
# <pgbench tps> <crypto ops/s on every core>": pgbench at the pool's
# concurrency (25), then the crypto.
voting_ref() {
  local sql=$1 op=$2 tps crypto
  shift 2
  tps=$(pgbench_run -M prepared -c 25 -j "$cores" -T "$duration" "$@" -f "$sql" "$dsn")
  crypto=$(voting_crypto "$op")
  echo "$(voting_bound "$tps" "$crypto") $tps $crypto"
}
vote_ref() { voting_ref bench/sql/vote.sql verify "${vote_vars[@]}"; }
interleave vote vote_ours vote_ref
echo "vote: $(voting_psql -c "SELECT count(*) FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = $voting_issue") votes stored" >&2
read -r ours ref pgbench crypto < <(median_round vote)
row vote "$ours" "$ref" "votes/s (ref: 1/(1/pgbench + 1/verify on every core))" \
  "pgbench=$pgbench" "verify_all_cores=$crypto"

# ---- blind_sign -----------------------------------------------------------
voting_sign_paths=()
for _ in $(seq "$voting_sign_issues"); do
  voting_sign_paths+=("\"/v1/issues/$(voting_create)/blind-sign\"")
done
voting_blinded=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(b"\x01" + os.urandom(254)).decode())')
# Each (member, issue) pair signs once: a run reads the members of its file
# (wrk's first argument) and takes their pairs from its second argument on,
# as many as its third, thread by thread. The calibration and every round
# have members of their own, so that each does the same work: the first
# signatures of new members, issue by issue.
cat >"$voting_dir/sign.lua" <<LUA
local paths = {$(IFS=,; echo "${voting_sign_paths[*]}")}
local body = '{"blinded_vote":"$voting_blinded"}'
function prepare(tid, args)
  tokens = {}
  for line in io.lines("$voting_dir/" .. args[1] .. ".txt") do tokens[#tokens + 1] = line end
  i, last = tonumber(args[2]) + tid, tonumber(args[2]) + tonumber(args[3])
end
function next_request()
  if i >= last or i >= #tokens * #paths then return nil end
  local member = i % #tokens
  local issue = math.floor(i / #tokens) % #paths
  i = i + $cores
  return wrk.format("POST", paths[issue + 1], {["Content-Type"] = "application/json",
    ["Authorization"] = "Bearer " .. tokens[member + 1]}, body)
end
dofile("$PWD/bench/lib/consume.lua")
LUA
# voting_members <file> <pairs>: members enough for that many pairs
voting_members() {
  voting_seed "$((($2 + voting_sign_issues - 1) / voting_sign_issues))" viewer >"$voting_dir/$1.txt"
}
voting_members calibration $((500 * cores))
read -r voting_rate _ < <(duration=3 wrk_consume "$voting_dir/sign.lua" "$voting_url/v1/issues" \
  calibration 0 $((500 * cores)))
voting_sign_per_round=$(voting_needed "$voting_rate")
echo "blind_sign: calibration $voting_rate signatures/s, $voting_sign_per_round pairs a round" >&2
for r in $(seq "${BENCH_ROUNDS:-3}"); do voting_members "members$r" "$voting_sign_per_round"; done

# The request's statements under pgbench at the pool's concurrency (25): the
# member by token, the member, the permissions, the issue and the request's
# row, into a copy of the table so that random members never collide.
voting_psql -c "CREATE TABLE bench_blind_signs (LIKE blind_signs INCLUDING ALL)"
sign_vars=(-D "hash=\\x$voting_admin_hash" -D scope=authentication
  -D "now=$(date -u '+%Y-%m-%d %H:%M:%S+00')" -D "me=$voting_admin_id" -D "issue=$voting_issue")
reference_check bench/sql/blind_sign.sql "${sign_vars[@]}" \
  --expect "col1=$voting_admin_identity" --expect "col1=$voting_admin_id" --expect "rows>0" \
  --expect "col1=$voting_issue" --expect "rows=1"
blind_sign_ours() {
  local rate
  rate=$(wrk_consume "$voting_dir/sign.lua" "$voting_url/v1/issues" \
    "members$round" 0 "$voting_sign_per_round")
  echo "${rate%% *}"
}
blind_sign_ref() { voting_ref bench/sql/blind_sign.sql sign "${sign_vars[@]}"; }
interleave blind_sign blind_sign_ours blind_sign_ref
voting_psql -c "DROP TABLE bench_blind_signs"
read -r ours ref pgbench crypto < <(median_round blind_sign)
row blind_sign "$ours" "$ref" "signatures/s (ref: 1/(1/pgbench + 1/signing on every core))" \
  "pgbench=$pgbench" "sign_all_cores=$crypto"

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
