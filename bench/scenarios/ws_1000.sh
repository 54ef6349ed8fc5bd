# 1,000 WebSockets held open on molvan's /ws: the RSS they add per socket, the
# threads alive before and with them, and the p50/p99 of the ticks' lateness
# against each socket's one-second schedule. Goals: <= 20 KB a socket, no new
# thread, p99 <= 50 ms.
# rows: ws_1000
threads() { ls "/proc/$1/task" | wc -l; }
sleep 1
rss_before=$(rss_kb "$molvan_pid")
threads_before=$(threads "$molvan_pid")
/usr/bin/python3 bench/tools/ws_clients.py "$port" 1000 "${BENCH_WS_SECONDS:-12}" \
  "$scratch/ws-ready" "$scratch/ws-jitter" &
clients=$!
pids+=($clients)
for _ in $(seq 600); do [[ -f "$scratch/ws-ready" ]] && break; sleep 0.1; done
[[ -f "$scratch/ws-ready" ]] || bench_fail "the WebSocket clients did not connect"
sleep 3  # every socket has had its first ticks
rss_open=$(rss_kb "$molvan_pid")
threads_open=$(threads "$molvan_pid")
wait "$clients"
read -r p50 p99 ticks < <(/usr/bin/python3 -c '
import sys
v = sorted(float(l) for l in open(sys.argv[1]) if l.strip())
if not v: sys.exit("no ticks arrived")
q = lambda p: v[min(len(v) - 1, int(p * len(v)))]
print(q(0.50), q(0.99), len(v))' "$scratch/ws-jitter")
per_socket=$(/usr/bin/python3 -c "print(round(($rss_open - $rss_before) / 1000, 2))")
row_fields ws_1000 "rss_per_socket_kb=$per_socket" "threads_before=$threads_before" \
  "threads_open=$threads_open" "jitter_p50_ms=$p50" "jitter_p99_ms=$p99" "ticks=$ticks"
