# Memory given back after a peak: molvan's RSS once 10,000 idle connections
# (each has sent half a request) have come and gone, against its RSS before
# them, on a server of its own (what earlier scenarios left does not count).
# Three rounds, the median; the peaks ride along. Goal: back near the start
# (ratio near 1), not kept at the peak.
# rows: rss_after_10000_peak
rss_port=$(scripts/free-port)
start_molvan "$rss_port" "$scratch/molvan-rss.log"
rss_pid=$started_pid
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
  pids+=("$clients")
  for _ in $(seq 600); do [[ -f "$scratch/peak-ready-$round" ]] && break; sleep 0.1; done
  [[ -f "$scratch/peak-ready-$round" ]] || bench_fail "the 10,000 idle connections did not connect"
  sleep 2  # every connection has been accepted and read
  rss_peak+=("$(rss_kb "$rss_pid")")
  touch "$scratch/peak-done-$round"
  wait "$clients"
  sleep 3  # the server has closed them and its load has fallen
  rss_after+=("$(rss_kb "$rss_pid")")
done
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
echo "INFO rss_after_10000_peak start=${rss_start} peaks=${rss_peak[*]} after=${rss_after[*]} KB" >&2
row rss_after_10000_peak "$(median3 "${rss_after[@]}")" "$rss_start" "KB" \
  "peak_kb=$(median3 "${rss_peak[@]}")"
