# GET /v1/healthcheck against nginx serving the same bytes, same wrk settings;
# then the server's RSS idle and with 1,000 open keep-alive connections.
# rows: healthcheck healthcheck_p99 rss
body=$(curl -fs "http://127.0.0.1:$port/v1/healthcheck")
nginx_serve /v1/healthcheck "$body"

read -r ours ours_p99 < <(wrk_run "http://127.0.0.1:$port/v1/healthcheck")
read -r ref ref_p99 < <(wrk_run "http://127.0.0.1:$nginx_port/v1/healthcheck")
row healthcheck "$ours" "$ref" "requests/s"
row healthcheck_p99 "$ours_p99" "$ref_p99" "ms"

idle=$(rss_kb "$molvan_pid")
/usr/bin/python3 - "$port" "$scratch/conns-ready" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for _ in range(1000):
  s = socket.create_connection(("127.0.0.1", port))
  s.sendall(b"GET /v1/healthcheck HTTP/1.1\r\nHost: bench\r\n\r\n")
  conns.append(s)
for s in conns:
  s.recv(4096)
open(sys.argv[2], "w").close()
time.sleep(30)
PY
holder=$!
pids+=($holder)
for _ in $(seq 300); do [[ -f "$scratch/conns-ready" ]] && break; sleep 0.1; done
busy=$(rss_kb "$molvan_pid")
kill "$holder" 2>/dev/null || true
row_fields rss "idle_kb=$idle" "keepalive_1000_kb=$busy"
