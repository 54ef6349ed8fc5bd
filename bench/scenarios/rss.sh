# Memory given back after a peak: molvan's RSS once 10,000 idle connections
# (each has sent half a request) have come and gone, against its RSS before
# them; the RSS at the peak is printed beside. Three rounds, medians. Goal:
# back within a few MB of the start (ratio near 1), not kept at the peak.
# A molvan of its own (what earlier scenarios left in the shared one does not
# count) with room for the descriptors. Sourced by bench/run: $dsn, $scratch,
# $pids and the helpers `row` and `rss_kb` are at hand.
rss_port=$(scripts/free-port)
(
  ulimit -n "$(ulimit -Hn)"
  exec build/bin/molvan -port "$rss_port" -db-dsn "$dsn" -env production -limiter-enabled=false
) >"$scratch/molvan-rss.log" 2>&1 &
rss_pid=$!
pids+=($rss_pid)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$rss_port/v1/healthcheck" >/dev/null && break; sleep 0.1; done
sleep 1
rss_start=$(rss_kb "$rss_pid")
rss_after=()
rss_peak=()
for round in 1 2 3; do
  /usr/bin/python3 - "$rss_port" 10000 "$scratch/peak-ready-$round" "$scratch/peak-done-$round" <<'PY' &
import os, resource, socket, sys, time
port, n, ready, done = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /v1/healthcheck HTTP/1.1\r\nHost: bench\r\n")
    held.append(s)
open(ready, "w").close()
while not os.path.exists(done):
    time.sleep(0.1)
for s in held:
    s.close()
PY
  clients=$!
  pids+=($clients)
  for _ in $(seq 600); do [[ -f "$scratch/peak-ready-$round" ]] && break; sleep 0.1; done
  [[ -f "$scratch/peak-ready-$round" ]] || { echo "the idle connections did not connect" >&2; exit 1; }
  sleep 2  # every connection has been accepted and read
  rss_peak+=("$(rss_kb "$rss_pid")")
  touch "$scratch/peak-done-$round"
  wait "$clients"
  sleep 3  # the server has closed them and its load has fallen
  rss_after+=("$(rss_kb "$rss_pid")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
echo "rss: start ${rss_start} KB, peaks ${rss_peak[*]} KB, after ${rss_after[*]} KB"
row rss_after_10000_peak "$(median "${rss_after[@]}")" "$rss_start" "KB"
kill "$rss_pid" 2>/dev/null || true
