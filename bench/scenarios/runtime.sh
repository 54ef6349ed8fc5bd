# The runtime under clients that wait: threads alive while 1,000 connections
# each keep a database-bound request (GET /v1/users/me) in flight, against the
# threads of the idle server; then the health check's p99 latency while 1,000
# slow readers (a static file into a 4 KiB receive buffer) and 1,000 slowloris
# connections (a header byte a second) are open, against its p99 without them;
# then, on servers of their own with two loops, the health check's p99 while
# the loops' neighbours stall (slow DNS, a full stdout pipe; see below).
# Sourced by bench/run: $port, $molvan_pid, $scratch, $pids, $cores and the
# helper `row` are at hand.
# rows: threads_1000_db_requests healthcheck_p99_slow_clients threads_slow_clients
# rows: healthcheck_p99_slow_dns healthcheck_p99_full_stdout

threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

runtime_email="runtime-$$@example.org"
runtime_token=$(curl -fs -X POST "http://127.0.0.1:$port/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$runtime_email\", \"email\": \"$runtime_email\", \"password\": \"bench-password\", \"name\": \"Bench\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')

idle_threads=$(threads_of "$molvan_pid")
wrk -t "$cores" -c 1000 -d 6s -H "Authorization: Bearer $runtime_token" \
  "http://127.0.0.1:$port/v1/users/me" >"$scratch/runtime_wrk.txt" &
runtime_wrk=$!
pids+=("$runtime_wrk")
busy_threads=$idle_threads
for _ in $(seq 50); do
  sleep 0.1
  t=$(threads_of "$molvan_pid")
  ((t > busy_threads)) && busy_threads=$t
done
wait "$runtime_wrk" || true
row threads_1000_db_requests "$busy_threads" "$idle_threads" "threads"

# p99 of the health check at low concurrency [on another port]: -> ms. A
# health check that never answered ends the command (its reason goes into
# the row).
health_p99() {
  wrk -t 4 -c 16 -d 5s --latency "http://127.0.0.1:${1:-$port}/v1/healthcheck" | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
answered = re.search(r"(\d+) requests in", text)
if not answered or int(answered.group(1)) == 0:
    timeouts = re.search(r"timeout (\d+)", text)
    sys.exit("the health check never answered in 5 s" +
             (" (%s timed out after 2 s)" % timeouts.group(1) if timeouts else ""))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
print(round(float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)], 3))' \
    2>"$bench_state/health.err" || bench_fail "$(tail -n 1 "$bench_state/health.err")"
}

quiet_p99=$(health_p99)
/usr/bin/python3 - "$port" "$scratch/slow-ready" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
readers, loris = [], []
for _ in range(1000):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /static/htmx.min.js HTTP/1.1\r\nHost: bench\r\n\r\n")
    readers.append(s)
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /v1/healthcheck HTTP/1.1\r\n")
    loris.append(s)
open(sys.argv[2], "w").close()
for _ in range(30):
    time.sleep(1)
    for s in loris:
        try:
            s.sendall(b"X")
        except OSError:
            pass
PY
slow_clients=$!
pids+=("$slow_clients")
for _ in $(seq 300); do [[ -f "$scratch/slow-ready" ]] && break; sleep 0.1; done
slow_threads=$(threads_of "$molvan_pid")
loaded_p99=$(health_p99)
kill "$slow_clients" 2>/dev/null || true
row healthcheck_p99_slow_clients "$loaded_p99" "$quiet_p99" "ms"
row threads_slow_clients "$slow_threads" "$idle_threads" "threads"

# The health check's p99 while its loops' neighbours stall, against the same
# server's p99 before; goal: under 5 ms. Each case runs a server of its own on
# two cores, so two loops share the work.
# (a) slow_dns: the database DSN names first a host whose lookup waits 1 s and
#     fails, then 127.0.0.1. The lookups are slowed by a resolver stand-in
#     preloaded into the server (tests/support/stalled_resolver.cpp), no system
#     file changes. 16 clients ask /v1/users/me while the server's database
#     sessions are ended twice a second, so requests keep opening new
#     connections, each through a stalled lookup.
# (b) full_stdout: standard output is a pipe nobody reads while 200 WebSockets
#     send messages (each printed, up to 20 a second a socket); the log lines
#     of requests share that output.
stall_log="$scratch/molvan-stall.log"
# stall_molvan <port> <stdout> [settings...] -> $started_pid once it answers;
# $stall_env (env assignments) and $stall_dsn change its start.
stall_molvan() {
  local port=$1 out=$2
  shift 2
  env ${stall_env:-} taskset -c 0,1 "$bin/molvan" -port "$port" -db-dsn "${stall_dsn:-$dsn}" \
    -env production -limiter-enabled=false "$@" >"$out" 2>>"$stall_log" 7>&- &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 300); do  # the slow-DNS server waits out a lookup per connection
    curl -fs "http://127.0.0.1:$port/v1/healthcheck" >/dev/null && return 0
    kill -0 "$started_pid" 2>/dev/null || bench_fail "molvan did not start: $(tail -n 1 "$stall_log")"
    sleep 0.1
  done
  bench_fail "molvan did not answer on $port"
}

resolver_so="$scratch/stalled_resolver.so"
g++ -std=c++20 -O2 -shared -fPIC -I. -o "$resolver_so" tests/support/stalled_resolver.cpp ||
  bench_fail "the resolver stand-in did not build"
dns_port=$(scripts/free-port)
stall_env="LD_PRELOAD=$resolver_so STALLED_RESOLVER_MS=1000" \
  stall_dsn="$dsn host=db.stalled.test,127.0.0.1 application_name=stalled-dns" \
  stall_molvan "$dns_port" "$scratch/molvan-dns.out"
dns_pid=$started_pid
dns_quiet=$(health_p99 "$dns_port")
wrk -t 2 -c 16 -d 8s -H "Authorization: Bearer $runtime_token" \
  "http://127.0.0.1:$dns_port/v1/users/me" >"$scratch/dns_wrk.txt" &
dns_wrk=$!
pids+=("$dns_wrk")
(
  for _ in $(seq 16); do
    psql "$dsn" -Atqc "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
                       WHERE application_name = 'stalled-dns'"
    sleep 0.5
  done >"$scratch/dns_ended.txt"
) &
pids+=($!)
sleep 1.5  # the first lookups are under way
dns_loaded=$(health_p99 "$dns_port") || true  # a stalled loop: an error row with the reason
wait "$dns_wrk" || true
dns_answers=$(awk '/requests in/ {print $1}' "$scratch/dns_wrk.txt")
dns_ended=$(awk '{n += $1} END {print n + 0}' "$scratch/dns_ended.txt")
kill "$dns_pid" 2>/dev/null || true
row healthcheck_p99_slow_dns "$dns_loaded" "$dns_quiet" "ms" "goal_ms=5" \
  "users_me_answers=${dns_answers:-0}" "sessions_ended=$dns_ended"

mkfifo "$scratch/stdout.fifo"
exec 7<>"$scratch/stdout.fifo"  # held open, never read: the pipe fills and stays full
out_port=$(scripts/free-port)
stall_molvan "$out_port" "$scratch/stdout.fifo"
out_pid=$started_pid
out_quiet=$(health_p99 "$out_port")
/usr/bin/python3 bench/tools/ws_flood.py "$out_port" 200 60 "$scratch/flood-ready" &
flood=$!
pids+=("$flood")
for _ in $(seq 300); do [[ -f "$scratch/flood-ready" ]] && break; sleep 0.1; done
[[ -f "$scratch/flood-ready" ]] || bench_fail "the WebSocket clients did not connect"
ws_dropped() {
  curl -fs "http://127.0.0.1:$out_port/debug/vars" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin).get("ws_lines_dropped", 0))'
}
# The pipe and then the output queue fill: lines are being dropped.
for _ in $(seq 300); do (($(ws_dropped) > 0)) && break; sleep 0.1; done
(($(ws_dropped) > 0)) || bench_fail "standard output never filled up"
out_loaded=$(health_p99 "$out_port") || true
out_dropped=$(ws_dropped)
kill "$flood" "$out_pid" 2>/dev/null || true
exec 7>&-
row healthcheck_p99_full_stdout "$out_loaded" "$out_quiet" "ms" "goal_ms=5" \
  "ws_lines_dropped=${out_dropped:-0}"
