# api's GET /v1/healthcheck beside nginx serving the same bytes, on a database
# of its own with api's schema; interleaved rounds, the median round reported.
# rows: api_healthcheck
api_dsn="$dsn dbname=api_bench"
psql -q "$dsn" -c "CREATE DATABASE api_bench" >/dev/null
scripts/migrate "$api_dsn" migrations/api >/dev/null
api_port=$(scripts/free-port)
"$bin/api" -port "$api_port" -db-dsn "$api_dsn" -limiter-enabled=false \
  >"$scratch/api.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$api_port/v1/healthcheck" >/dev/null && break; sleep 0.1; done

nginx_serve /v1/healthcheck "$(curl -fs "http://127.0.0.1:$api_port/v1/healthcheck")"
api_ours() { wrk_run "http://127.0.0.1:$api_port/v1/healthcheck"; }
api_ref() { wrk_run "http://127.0.0.1:$nginx_port/v1/healthcheck"; }
interleave api_healthcheck api_ours api_ref
read -r ours _ ref _ < <(median_round api_healthcheck)
row api_healthcheck "$ours" "$ref" "requests/s"
