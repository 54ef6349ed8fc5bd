# GET /mps and GET /parlament/rows against the Parliament stand-in serving
# answers of realistic size (person list ~11.6 MB, document list ~2 MB), beside
# curl fetching the same answers from the same stand-in (medians of interleaved
# rounds); /mps from a kept answer (-parlament-cache) beside the health check
# of the same server; the server's peak RSS while 16 pages render at once;
# then a health check's p99 while 16 /mps pages load on a server of four cores.
# rows: parl_mps parl_rows parl_mps_cached parl_rss parl_health_p99
bench/parliament-data "$scratch/parl" 2>/dev/null

# The answers' parse on one core, our tokenizer beside simdjson (a line of
# information: the pages read with simdjson where it is the faster).
parl_tools=build/bench-tools
cmake -S . -B "$parl_tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVAN_TESTS=OFF \
  -DMOLVAN_BENCH=ON -DMOLVAN_BIN_DIR="$PWD/$parl_tools/bin" \
  -DMOLVAN_ONLY="platform/base;platform/json;platform/pg;platform/htmltemplate;internal/validator;internal/crypto;internal/data;cmd/molvan-vote;bench" \
  >/dev/null
cmake --build "$parl_tools" -j "$cores" --target parliament_json_bench >/dev/null
MOLVAN_PARL_DATA="$scratch/parl" "$parl_tools/bin/parliament_json_bench" --benchmark_format=json \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >"$scratch/parl-json.json" 2>/dev/null
/usr/bin/python3 - "$scratch/parl-json.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
ms = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
print("INFO parl_json ms per answer, medians:",
      " ".join("%s=%.2f" % (name.replace("BM_", ""), t) for name, t in sorted(ms.items())))
PY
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

# Health checks on the loops that carry 16 /mps pages loading without a
# pause: a server on four cores has four loops, each with about four pages.
# wrk's --latency covers the health checks alone.
health_cpus=$((cores > 4 ? cores - 4 : 0))-$((cores - 1))
molvan_wrap="taskset -c $health_cpus" start_molvan "$parl_port" "$scratch/molvan-parl.log" \
  -parlament-url "$standin"
parl_pid=$started_pid
sleep 1
wrk -t 4 -c 16 -d "$((duration + 2))s" --timeout 10s "http://127.0.0.1:$parl_port/mps" \
  >"$bench_state/mps-load" 2>&1 &
mps_load=$!
pids+=($mps_load)
sleep 1
health=$(wrk -t 1 -c 4 -d "${duration}s" --latency "http://127.0.0.1:$parl_port/v1/healthcheck") ||
  bench_fail "wrk failed on the health check"
read -r _ health_p99 < <(wrk_figures <<<"$health")
wait "$mps_load" || bench_fail "wrk failed on /mps"
mps_pages=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$bench_state/mps-load")
[[ "${mps_pages:-0}" -gt 0 ]] || bench_fail "no /mps page loaded beside the health checks"
row parl_health_p99 "$health_p99" 5 "ms p99 of health checks while 16 /mps pages load (ref: goal)" \
  "mps_pages=$mps_pages"
parl_stop
