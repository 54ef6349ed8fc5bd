# GET /mps and GET /parlament/rows against the Parliament stand-in serving
# answers of realistic size (person list ~11.6 MB, document list ~2 MB), beside
# curl fetching the same answers from the same stand-in (medians of interleaved
# rounds); /mps from a kept answer (-parlament-cache) beside the health check
# of the same server; then the server's peak RSS while 16 pages render at once.
# rows: parl_mps parl_rows parl_mps_cached parl_rss
bench/parliament-data "$scratch/parl" 2>/dev/null
scripts/parliament-stand-in --data "$scratch/parl" --ready "$scratch/parl.port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -f "$scratch/parl.port" ]] && break; sleep 0.1; done
standin=http://127.0.0.1:$(cat "$scratch/parl.port")
parl_port=$(scripts/free-port)
parl_start() {  # a fresh server on $parl_port, as $parl_pid
  start_molvan "$parl_port" "$scratch/molvan-parl.log" -parlament-url "$standin"
  parl_pid=$started_pid
  sleep 1  # the vote watcher's first poll
}
parl_stop() { kill "$parl_pid"; wait "$parl_pid" 2>/dev/null || true; }
parl_start

# parl_pair <page path> <dataset id> -> "<ours ms> <ref ms>"
parl_pair() {
  /usr/bin/python3 - "http://127.0.0.1:$parl_port$1" \
    "$standin/Filter/api/filter/data/$2?js=eval&showAll=true" <<'PY'
import statistics, subprocess, sys
page, answer = sys.argv[1], sys.argv[2]
def took(args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"] + args,
                         capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "200":
        sys.exit("curl %s: status %s" % (args[-1], out[0]))
    return float(out[1]) * 1000
ref_args = ["-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", answer]
for _ in range(3):
    took([page]), took(ref_args)
ours, ref = [], []
for _ in range(31):
    ours.append(took([page]))
    ref.append(took(ref_args))
print(round(statistics.median(ours), 2), round(statistics.median(ref), 2))
PY
}

read -r ours ref < <(parl_pair /mps 409)
row parl_mps "$ours" "$ref" "ms per page, lower is better (ref: curl fetching the answer)"
read -r ours ref < <(parl_pair /parlament/rows 101)
row parl_rows "$ours" "$ref" "ms per page, lower is better (ref: curl fetching the answer)"

# /mps from a kept answer, rendered anew each view, in turn with the health
# check of the same server. parl_peak below starts a server of its own.
parl_stop
start_molvan "$parl_port" "$scratch/molvan-parl.log" -parlament-url "$standin" -parlament-cache 1h
parl_pid=$started_pid
curl -fs -o /dev/null "http://127.0.0.1:$parl_port/mps" || bench_fail "/mps failed"
parl_cached() { wrk_run "http://127.0.0.1:$parl_port/mps" | cut -d' ' -f1; }
parl_health() { wrk_run "http://127.0.0.1:$parl_port/v1/healthcheck" | cut -d' ' -f1; }
interleave parl_mps_cached parl_cached parl_health
read -r ours ref < <(median_round parl_mps_cached)
row parl_mps_cached "$ours" "$ref" "pages/s from a kept answer (ref: health checks/s of the same server)"

# parl_peak <page path>: sets $idle and $peak, the RSS in kB of a fresh server
# before and while 16 of these pages render at once (a fresh one: memory kept
# from earlier pages would hide the peak)
parl_peak() {
  parl_stop
  parl_start
  idle=$(rss_kb "$parl_pid")
  echo 5 >"/proc/$parl_pid/clear_refs"  # restarts the peak (VmHWM) from now
  local clients=()
  for _ in $(seq 16); do
    curl -s -o /dev/null "http://127.0.0.1:$parl_port$1" &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c"; done
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$parl_pid/status")
}
parl_peak /parlament/rows
rows_peak=$peak
parl_peak /mps
mps_peak=$peak
parl_stop
row_fields parl_rss "idle_kb=$idle" "mps_16_kb=$mps_peak" "rows_16_kb=$rows_peak"
