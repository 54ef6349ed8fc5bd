# The helpers every scenario has at hand, sourced by bench/run. A scenario
# runs in a subshell of its own: `bench_fail` (or any failing command) ends
# that scenario only, and bench/run prints error rows for the rows it owed.
# Set by bench/run: $cores, $duration, $connections, $scratch, $results,
# $bin, $pids and $bench_state (the running scenario's bookkeeping).

# bench_fail <reason>: ends the scenario (or the command substitution it runs
# in); the first reason goes into the error rows that follow.
bench_fail() {
  [[ -s "$bench_state/reason" ]] || printf '%s' "$*" | tr '\n' ' ' >"$bench_state/reason"
  echo "$*" >&2
  exit 1
}

bench_json_string() { /usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

# bench_error_row <name> <reason>: the row a figure could not be given for.
bench_error_row() {
  local reason
  reason=$(printf '%s' "$2" | tr '\n"' " '")
  echo "BENCH $1 error=\"$reason\""
  printf '{"name":"%s","error":%s}\n' "$1" "$(bench_json_string "$reason")" >>"$results"
  echo "$1" >>"$bench_state/rows"
  touch "$bench_state/errors"
}

bench_is_figure() { [[ "$1" =~ ^[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$ ]]; }
bench_is_positive() { bench_is_figure "$1" && /usr/bin/python3 -c "import sys; sys.exit(not float('$1') > 0)"; }

# row <name> <ours> <ref> <unit> [key=value...]: "BENCH <name> ours= ref= unit=
# ratio= cores= [key=value...]". A figure that is missing, not a number or
# zero gives an error row instead: no ratio is made from it.
row() {
  local name=$1 ours=$2 ref=$3 unit=$4 ratio extra="" json_extra="" kv
  shift 4
  if ! bench_is_positive "$ours" || ! bench_is_positive "$ref"; then
    # A figure lost in a failed $(...) or <(...) left its reason behind.
    if [[ -s "$bench_state/reason" ]]; then
      bench_error_row "$name" "$(cat "$bench_state/reason")"
      rm -f "$bench_state/reason"
    else
      bench_error_row "$name" "no figure to compare: ours='$ours' ref='$ref'"
    fi
    return 0
  fi
  for kv in "$@"; do
    extra+=" $kv"
    json_extra+=",\"${kv%%=*}\":$(bench_json_string "${kv#*=}")"
  done
  ratio=$(/usr/bin/python3 -c "print(round($ours / $ref, 3))")
  echo "BENCH $name ours=$ours ref=$ref unit=$unit ratio=$ratio cores=$cores$extra"
  printf '{"name":"%s","ours":%s,"ref":%s,"unit":"%s","ratio":%s,"cores":%s%s}\n' \
    "$name" "$ours" "$ref" "$unit" "$ratio" "$cores" "$json_extra" >>"$results"
  echo "$name" >>"$bench_state/rows"
}

# row_fields <name> <key=value>...: a row of figures without a reference
# (memory, threads); every value must be a number.
row_fields() {
  local name=$1 kv line="BENCH $1" json="{\"name\":\"$1\""
  shift
  for kv in "$@"; do
    if ! bench_is_figure "${kv#*=}"; then
      bench_error_row "$name" "no figure for ${kv%%=*}: '${kv#*=}'"
      return 0
    fi
    line+=" $kv"
    json+=",\"${kv%%=*}\":${kv#*=}"
  done
  echo "$line cores=$cores"
  echo "$json,\"cores\":$cores}" >>"$results"
  echo "$name" >>"$bench_state/rows"
}

# wrk_figures: wrk's report on stdin -> "<requests/s> <p99 ms>"; fails on any
# non-2xx answer.
wrk_figures() {
  /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors: sys.exit("wrk saw %s non-2xx answers" % errors.group(1))
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
if not rps: sys.exit("wrk gave no rate: " + " ".join(text.split())[-200:])
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)] if m else 0
print(rps.group(1), round(p99, 3))'
}

# wrk_run <url> [wrk arguments...] -> "<requests/s> <p99 ms>"
wrk_run() {
  local url=$1 report
  shift
  report=$(wrk -t "$cores" -c "$connections" -d "${duration}s" --latency "$@" "$url") ||
    bench_fail "wrk failed on $url"
  wrk_figures <<<"$report" 2>"$bench_state/wrk.err" || bench_fail "$url: $(tail -n 1 "$bench_state/wrk.err")"
}

# wrk_consume <lua script> <url> [script arguments...] -> "<requests/s> <answered>"
# for a script built on bench/lib/consume.lua: the answers over the time they
# took, stopping early when the prepared work is used up. Any non-2xx fails.
wrk_consume() {
  local script=$1 url=$2 report
  shift 2
  report=$(wrk -t "$cores" -c "$connections" -d "${duration}s" -s "$script" "$url" -- "$@") ||
    bench_fail "wrk failed on $url"
  /usr/bin/python3 - "$report" 2>"$bench_state/consume.err" <<'PY' ||
import re, sys
m = re.search(r"CONSUMED answered=(\d+) failed=(\d+) seconds=([\d.]+)", sys.argv[1])
if not m: sys.exit("the load printed no count")
answered, failed, seconds = int(m.group(1)), int(m.group(2)), float(m.group(3))
if failed: sys.exit("%d of %d answers were not 2xx" % (failed, answered))
if answered == 0 or seconds <= 0: sys.exit("no request was answered")
print(round(answered / seconds, 1), answered)
PY
    bench_fail "$url: $(tail -n 1 "$bench_state/consume.err")"
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# interleave <name> <ours command> <reference command>: $BENCH_ROUNDS rounds
# (default 3) of ours and then the reference, in turn, so that a noisy minute
# moves both. Each command prints its figures on one line; $round (1, 2, ...)
# is set while they run. The rounds go to $scratch/<name>.rounds and, as an
# INFO line, to the output.
interleave() {
  local name=$1 ours_cmd=$2 ref_cmd=$3 rounds=${BENCH_ROUNDS:-3} ours ref
  : >"$scratch/$name.rounds"
  for round in $(seq "$rounds"); do
    ours=$($ours_cmd)
    ref=$($ref_cmd)
    echo "$ours | $ref" >>"$scratch/$name.rounds"
    echo "$name round $round: ours $ours ref $ref" >&2
  done
  echo "INFO $name rounds: $(paste -sd';' "$scratch/$name.rounds" | sed 's/ *; */; /g')"
}

# median_round <name> [figure] -> "<ours figures...> <ref figures...>" of the
# round whose ours/ref ratio of that figure (0: the first) is the median.
median_round() {
  bench/lib/median "$scratch/$1.rounds" "${2:-0}" 2>"$bench_state/median.err" ||
    bench_fail "$1: $(tail -n 1 "$bench_state/median.err")"
}

# pgbench_run [--p99 <log dir>] <pgbench arguments...> -> "<tps>" or, with
# --p99, "<tps> <p99 ms>" from the per-thread latency logs.
pgbench_run() {
  local logs="" report
  if [[ "$1" == "--p99" ]]; then
    logs=$2
    shift 2
    rm -rf "$logs" && mkdir -p "$logs"
    set -- -l --log-prefix "$logs/pgbench" "$@"
  fi
  report=$(pgbench -n "$@" 2>&1) || bench_fail "pgbench failed: $(tail -n 1 <<<"$report")"
  local tps failed
  tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$report" | head -n 1)
  failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' <<<"$report")
  [[ -n "$tps" ]] || bench_fail "pgbench gave no tps: $(tail -n 1 <<<"$report")"
  [[ "${failed:-0}" == 0 ]] || bench_fail "pgbench: $failed transactions failed"
  if [[ -n "$logs" ]]; then
    echo "$tps $(bench/lib/pgbench-p99 "$logs/pgbench" 2>"$bench_state/p99.err" ||
      bench_fail "pgbench p99: $(tail -n 1 "$bench_state/p99.err")")"
  else
    echo "$tps"
  fi
}

# reference_check <pgbench script> <-D name=value...> --expect <want>...: the
# script once through psql with the same variables, refused unless every
# statement reads what our request reads (see bench/lib/refcheck).
reference_check() {
  bench/lib/refcheck "$dsn" "$@" 2>"$bench_state/refcheck.err" ||
    bench_fail "reference refused: $(tail -n 1 "$bench_state/refcheck.err")"
}

# nginx_serve <path> <body>: an nginx on port $nginx_port that answers <path>
# with <body> as JSON, the reference of the health checks.
nginx_serve() {
  local dir
  nginx_port=$(scripts/free-port)
  dir="$scratch/nginx-$nginx_port"
  mkdir -p "$dir"
  printf '%s' "$2" >"$dir/body.json"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $cores;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
access_log off;
keepalive_requests 1000000;
server {
  listen 127.0.0.1:$nginx_port;
  location = $1 {
    default_type application/json;
    alias $dir/body.json;
  }
}
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do curl -fs "http://127.0.0.1:$nginx_port$1" >/dev/null && return 0; sleep 0.1; done
  bench_fail "nginx did not answer on $nginx_port"
}

# start_molvan <port> <log> [flags...]: a release server of the scenario's own,
# as $started_pid, once its health check answers.
# start_molvan <port> <log> [settings...]; $molvan_wrap, when set, is a command
# (such as taskset) that runs the server.
start_molvan() {
  local port=$1 log=$2
  shift 2
  ${molvan_wrap:-} "$bin/molvan" -port "$port" -db-dsn "$dsn" -env production -limiter-enabled=false "$@" >>"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/v1/healthcheck" >/dev/null && return 0
    kill -0 "$started_pid" 2>/dev/null || bench_fail "molvan did not start: $(tail -n 1 "$log")"
    sleep 0.1
  done
  bench_fail "molvan did not answer on $port"
}

# seed_members <count> <role> <tag> -> one bearer token per line, for members
# of that role whose addresses start with <tag>. Plain SQL: bcrypt for
# thousands of members would take minutes, and tokens need only their digest.
seed_members() {
  psql "$dsn" -v ON_ERROR_STOP=1 -qAt -c "
WITH u AS (
  INSERT INTO users (email, phone_number, country, name, date_of_birth, address, activated)
  SELECT '$3-' || g || '-' || md5(random()::text) || '@bench.test', '+43 1', 'AT',
         'Bench', '1990-01-01T00:00:00Z', 'Wien', true
  FROM generate_series(1, $1) g RETURNING id),
i AS (INSERT INTO user_identities (provider_id, user_id, provider_user_id, password)
      SELECT 1, id, '$3-' || id, '\\x00'::bytea FROM u RETURNING id, user_id),
k AS (SELECT id AS identity_id, user_id,
             upper(substr(md5(random()::text || user_id), 1, 26)) AS plain FROM i),
t AS (INSERT INTO tokens (hash, user_id, user_identity_id, expiry, scope)
      SELECT sha256(convert_to(plain, 'UTF8')), user_id, identity_id,
             now() + interval '1 day', 'authentication' FROM k),
r AS (INSERT INTO users_roles (user_id, role_id)
      SELECT u.id, roles.id FROM u JOIN roles ON roles.code = '$2')
SELECT plain FROM k"
}

# vote_lua <script> <prefix>: a wrk script (bench/lib/consume.lua) that casts,
# thread by thread, the votes of <prefix><first wrk argument>.<thread>.txt
# (bench/lib/ballots.py makes them), each once.
vote_lua() {
  cat >"$1" <<LUA
function prepare(tid, args)
  bodies = {}
  for line in io.lines("$2" .. args[1] .. "." .. tid .. ".txt") do bodies[#bodies + 1] = line end
  i = 0
end
function next_request()
  i = i + 1
  if i > #bodies then return nil end
  return wrk.format("POST", "/v1/votes", {["Content-Type"] = "application/json"}, bodies[i])
end
dofile("$PWD/bench/lib/consume.lua")
LUA
}
