# The runtime under clients that wait: threads alive while 1,000 connections
# each keep a database-bound request (GET /v1/users/me) in flight, against the
# threads of the idle server; then the health check's p99 latency while 1,000
# slow readers (a static file into a 4 KiB receive buffer) and 1,000 slowloris
# connections (a header byte a second) are open, against its p99 without them.
# Sourced by bench/run: $port, $molvan_pid, $scratch, $pids, $cores and the
# helper `row` are at hand.
# rows: threads_1000_db_requests healthcheck_p99_slow_clients threads_slow_clients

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

# p99 of the health check at low concurrency: -> ms
health_p99() {
  wrk -t 4 -c 16 -d 5s --latency "http://127.0.0.1:$port/v1/healthcheck" | /usr/bin/python3 -c '
import re, sys
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", sys.stdin.read())
print(round(float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)], 3))'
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
