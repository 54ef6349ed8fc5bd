# api's GET /v1/healthcheck beside nginx serving the same bytes, on a database
# of its own with api's schema; three rounds each, interleaved, medians.
api_dsn="$dsn dbname=api_bench"
psql -q "$dsn" -c "CREATE DATABASE api_bench" >/dev/null
scripts/migrate "$api_dsn" migrations/api >/dev/null
api_port=$(scripts/free-port)
build/bin/api -port "$api_port" -db-dsn "$api_dsn" -limiter-enabled=false \
  >"$scratch/api.log" 2>&1 &
api_pid=$!
pids+=($api_pid)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$api_port/v1/healthcheck" >/dev/null && break; sleep 0.1; done

nginx_serve /v1/healthcheck "$(curl -fs "http://127.0.0.1:$api_port/v1/healthcheck")"
api_rps=()
nginx_rps=()
for _ in 1 2 3; do
  read -r r _ < <(wrk_run "http://127.0.0.1:$api_port/v1/healthcheck")
  api_rps+=("$r")
  read -r r _ < <(wrk_run "http://127.0.0.1:$nginx_port/v1/healthcheck")
  nginx_rps+=("$r")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
row api_healthcheck "$(median "${api_rps[@]}")" "$(median "${nginx_rps[@]}")" "requests/s"
kill "$api_pid" 2>/dev/null || true
