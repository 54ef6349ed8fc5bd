# Scaling out behind the balancer: the vote flow (POST /v1/issues/:id/blind-sign
# by distinct members, POST /v1/votes with pre-made ballots) and users_me,
# through HAProxy with deploy/haproxy.cfg in front of 1, 2 and 3 molvan
# instances on the one PostgreSQL of bench/run. Each instance, PostgreSQL,
# HAProxy and wrk run on cores of their own (taskset); the rounds take 1, 2
# and 3 instances in turn and the rows give the medians:
#   BENCH scaling_<load>_<n> ours=<rate with n> ref=<rate with 1> ratio=<speed-up>
#     pg_cores=<PostgreSQL's CPU in cores> server_cores=<the instances'> lb_cores=<HAProxy's>
#     pg_ms=<PostgreSQL's CPU ms a request> server_ms=<the instances' CPU ms a request>
# Minutes long, so not among the default rows:
#   BENCH_SCENARIOS=bench/scaling bench/run
# Sourced by bench/run ($dsn, $scratch, $pids, $duration, $bin and `row`).
# rows: scaling_users_me_1 scaling_users_me_2 scaling_users_me_3
# rows: scaling_blind_sign_1 scaling_blind_sign_2 scaling_blind_sign_3
# rows: scaling_vote_1 scaling_vote_2 scaling_vote_3
scaling_dir="$scratch/scaling"
mkdir -p "$scaling_dir"
[[ $(nproc) -ge 15 ]] || bench_fail "scaling: wants 15 cores for its layout, has $(nproc)"
# The layout: instance k on cores 2k and 2k+1, then PostgreSQL, HAProxy, wrk.
scaling_instance_cores=(0-1 2-3 4-5)
scaling_pg_cores=6-9
scaling_lb_cores=10-11
scaling_wrk_cores=12-14
scaling_wrk_threads=3
scaling_connections=${BENCH_CONNECTIONS:-64}
duration=${BENCH_SCALING_SECONDS:-5}  # 27 runs

scaling_psql() { psql "$dsn" -v ON_ERROR_STOP=1 -qAt "$@"; }

# PostgreSQL and the backends it has forked; later backends inherit the cores.
scaling_pg_pid=$(head -n 1 "$scratch/pg/postmaster.pid")
for p in "$scaling_pg_pid" $(pgrep -P "$scaling_pg_pid"); do
  taskset -acp "$scaling_pg_cores" "$p" >/dev/null
done

scaling_ports=()
scaling_pids=()
for k in 0 1 2; do
  scaling_ports+=("$(scripts/free-port)")
  taskset -c "${scaling_instance_cores[$k]}" "$bin/molvan" -port "${scaling_ports[$k]}" \
    -db-dsn "$dsn" -env production -limiter-enabled=false >"$scaling_dir/molvan$k.log" 2>&1 &
  scaling_pids+=($!)
  pids+=($!)
done
for k in 0 1 2; do
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:${scaling_ports[$k]}/v1/healthcheck" >/dev/null && break
    sleep 0.1
  done
done

# scaling_balance <n>: HAProxy with deploy/haproxy.cfg less the server lines
# past the first n, in front of the first n instances.
scaling_lb_pid=""
scaling_lb_port=$(scripts/free-port)
scaling_balance() {
  [[ -z "$scaling_lb_pid" ]] || { kill "$scaling_lb_pid"; wait "$scaling_lb_pid" 2>/dev/null || true; }
  local env=() k
  for k in 0 1 2; do env+=("MOLVAN_$((k + 1))=127.0.0.1:${scaling_ports[$k]}"); done
  sed "/^ *server molvan[$(($1 + 1))-9] /d" deploy/haproxy.cfg >"$scaling_dir/haproxy-$1.cfg"
  env "${env[@]}" MOLVAN_LB_BIND="127.0.0.1:$scaling_lb_port" \
    MOLVAN_LB_STATS="127.0.0.1:$(scripts/free-port)" \
    taskset -c "$scaling_lb_cores" haproxy -db -f "$scaling_dir/haproxy-$1.cfg" >>"$scaling_dir/haproxy.log" 2>&1 &
  scaling_lb_pid=$!
  pids+=($!)
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$scaling_lb_port/v1/healthcheck" >/dev/null && return 0
    sleep 0.1
  done
  bench_fail "haproxy did not answer: $(tail -n 3 "$scaling_dir/haproxy.log")"
}

# scaling_ticks <pid>... -> utime + stime of those processes, in clock ticks
scaling_ticks() {
  local p total=0
  for p in "$@"; do
    [[ -r "/proc/$p/stat" ]] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}
scaling_pg_pids() { echo "$scaling_pg_pid" $(pgrep -P "$scaling_pg_pid"); }

# scaling_measure <load> <n> <wrk arguments...>: one run through the balancer
# in front of n instances; appends "<load> <n> <requests/s> <PostgreSQL's
# cores> <the instances' cores> <HAProxy's cores>" to $scaling_dir/results,
# the cores over the time the answers took. Not in a $(...): the balancer it
# starts must outlive it. The CPU of backends that exit during the run is not
# counted; the pools keep theirs.
scaling_measure() {
  local load=$1 n=$2 pg0 srv0 lb0 pg1 srv1 lb1 start end report rate secs
  shift 2
  scaling_balance "$n"
  pg0=$(scaling_ticks $(scaling_pg_pids)) srv0=$(scaling_ticks "${scaling_pids[@]}")
  lb0=$(scaling_ticks "$scaling_lb_pid") start=$(date +%s.%N)
  report=$(taskset -c "$scaling_wrk_cores" wrk -t "$scaling_wrk_threads" -c "$scaling_connections" \
    -d "${duration}s" --latency "$@") || bench_fail "wrk failed"
  end=$(date +%s.%N)
  pg1=$(scaling_ticks $(scaling_pg_pids)) srv1=$(scaling_ticks "${scaling_pids[@]}")
  lb1=$(scaling_ticks "$scaling_lb_pid")
  secs=$(/usr/bin/python3 -c "print($end - $start)")
  if grep -q CONSUMED <<<"$report"; then
    read -r rate secs < <(/usr/bin/python3 - "$report" <<'PY'
import re, sys
m = re.search(r"CONSUMED answered=(\d+) failed=(\d+) seconds=([\d.]+)", sys.argv[1])
if not m or int(m.group(2)) or float(m.group(3)) <= 0: sys.exit("bad answers: " + sys.argv[1][-300:])
print(round(int(m.group(1)) / float(m.group(3)), 1), m.group(3))
PY
    ) || bench_fail "scaling $load: $report"
  else
    rate=$(wrk_figures <<<"$report") || bench_fail "scaling $load: $report"
    rate=${rate%% *}
  fi
  echo "$load $n $(/usr/bin/python3 -c "
hz = $(getconf CLK_TCK)
print($rate, *(round((b - a) / hz / $secs, 2) for a, b in (($pg0, $pg1), ($srv0, $srv1), ($lb0, $lb1))))")" \
    >>"$scaling_dir/results"
}

# ---- the work ---------------------------------------------------------------
scaling_admin_email="bench-scaling@example.org"
curl -fs -X POST "http://127.0.0.1:${scaling_ports[0]}/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$scaling_admin_email\", \"email\": \"$scaling_admin_email\", \"password\": \"bench-password\", \"name\": \"Bench\"}" \
  >"$scaling_dir/admin.json"
scaling_token=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["authentication_token"]["token"])' "$scaling_dir/admin.json")
scaling_psql -c "UPDATE users SET activated = true WHERE email = '$scaling_admin_email'" \
  -c "INSERT INTO users_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r WHERE u.email = '$scaling_admin_email' AND r.code = 'admin'"
scaling_issue=$(curl -fs -X POST -H "Authorization: Bearer $scaling_token" -H 'Content-Type: application/json' \
  -d '{"title":"Scaling","description":"a benchmark issue","start_time":"2026-01-01T00:00:00Z","end_time":"2099-01-01T00:00:00Z","options":["yes","no"]}' \
  "http://127.0.0.1:${scaling_ports[0]}/v1/issues" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["issue"]["id"])')
scaling_option=$(scaling_psql -c "SELECT min(id) FROM options WHERE issue_id = $scaling_issue")
scaling_psql -c "SELECT convert_from(rsa_private_pem, 'UTF8') FROM issues WHERE id = $scaling_issue" \
  >"$scaling_dir/key.pem"
scaling_rounds=${BENCH_ROUNDS:-3}
# Work for each of the 3 x rounds runs, at rates no run here reaches.
scaling_votes_per_run=$((${BENCH_SCALING_VOTE_RATE:-12000} * duration))
scaling_signs_per_run=$((${BENCH_SCALING_SIGN_RATE:-6000} * duration))

# Members with bearer tokens and ballots, one a line, in a file per wrk
# thread and run.
echo "scaling: seeding members and ballots" >&2
seed_members "$((scaling_signs_per_run * 3 * scaling_rounds))" viewer scaling >"$scaling_dir/members.txt"
scaling_psql -c "VACUUM ANALYZE"
/usr/bin/python3 - "$scaling_dir" "$scaling_signs_per_run" "$scaling_wrk_threads" <<'PY'
import os, sys
out, per_run, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
members = open(os.path.join(out, "members.txt")).read().split()
for run in range(len(members) // per_run):
    for tid in range(threads):
        with open(os.path.join(out, "members.%d.%d.txt" % (run, tid)), "w") as f:
            f.write("\n".join(members[run * per_run + tid:(run + 1) * per_run:threads]) + "\n")
PY
scaling_ballot_pids=()
for run in $(seq 0 $((3 * scaling_rounds - 1))); do
  bench/lib/ballots.py "$scaling_dir/key.pem" "$scaling_issue" "$scaling_option" 2 \
    "$((run * scaling_votes_per_run))" "$scaling_votes_per_run" "$scaling_wrk_threads" \
    "$scaling_dir/votes.$run.%d.txt" &
  scaling_ballot_pids+=($!)
done
for pid in "${scaling_ballot_pids[@]}"; do wait "$pid"; done

scaling_blinded=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(b"\x01" + os.urandom(254)).decode())')
vote_lua "$scaling_dir/vote.lua" "$scaling_dir/votes."
cat >"$scaling_dir/sign.lua" <<LUA
local body = '{"blinded_vote":"$scaling_blinded"}'
function prepare(tid, args)
  tokens = {}
  for line in io.lines("$scaling_dir/members." .. args[1] .. "." .. tid .. ".txt") do tokens[#tokens + 1] = line end
  i = 0
end
function next_request()
  i = i + 1
  if i > #tokens then return nil end
  return wrk.format("POST", "/v1/issues/$scaling_issue/blind-sign", {["Content-Type"] = "application/json",
    ["Authorization"] = "Bearer " .. tokens[i]}, body)
end
dofile("$PWD/bench/lib/consume.lua")
LUA

# ---- the rounds -------------------------------------------------------------
scaling_lb="http://127.0.0.1:$scaling_lb_port"
scaling_run=0
for round in $(seq "$scaling_rounds"); do
  for n in 1 2 3; do
    scaling_measure users_me "$n" -H "Authorization: Bearer $scaling_token" "$scaling_lb/v1/users/me"
    scaling_measure blind_sign "$n" -s "$scaling_dir/sign.lua" "$scaling_lb/v1/issues" -- "$scaling_run"
    scaling_measure vote "$n" -s "$scaling_dir/vote.lua" "$scaling_lb/v1/votes" -- "$scaling_run"
    scaling_run=$((scaling_run + 1))
    echo "scaling round $round, $n instance(s): $(tail -n 3 "$scaling_dir/results" | paste -sd';')" >&2
  done
done
echo "INFO scaling rounds: $(paste -sd';' "$scaling_dir/results")"
echo "scaling: $(scaling_psql -c "SELECT count(*) FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = $scaling_issue") votes stored" >&2

# The median round of each load and count (by rate), against the median with one.
for load in users_me blind_sign vote; do
  read -r ref _ < <(awk -v l="$load" '$1 == l && $2 == 1 {print $3}' "$scaling_dir/results" | sort -n | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}')
  for n in 1 2 3; do
    read -r ours pg srv lb < <(awk -v l="$load" -v n="$n" '$1 == l && $2 == n {print $3, $4, $5, $6}' "$scaling_dir/results" |
      sort -n | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}')
    # CPU milliseconds a request costs each side: steadier than the rates
    # on a busy machine, and what says which side runs out of cores first.
    read -r pg_ms srv_ms < <(/usr/bin/python3 -c "print(round($pg / $ours * 1000, 3), round($srv / $ours * 1000, 3))")
    row "scaling_${load}_$n" "$ours" "$ref" "requests/s (ref: one instance)" \
      "pg_cores=$pg" "server_cores=$srv" "lb_cores=$lb" "pg_ms=$pg_ms" "server_ms=$srv_ms"
  done
done
