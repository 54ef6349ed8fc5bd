# Google Benchmark programs beside their references: the template engine
# against its goals, the raw RSA operations against `openssl speed`, and the
# authentication reads through the models against pgbench on the same
# statements with the same 16 clients.
# rows: template_execute template_parse blind_sign_raw verify_raw token_lookup
micro_build=build/bench-tools
cmake -S . -B "$micro_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVAN_TESTS=OFF \
  -DMOLVAN_BENCH=ON -DMOLVAN_BIN_DIR="$PWD/$micro_build/bin" \
  -DMOLVAN_ONLY="platform/base;platform/json;platform/pg;platform/htmltemplate;internal/validator;internal/crypto;internal/data;cmd/molvan-vote;bench" \
  >/dev/null
cmake --build "$micro_build" -j "$cores" --target template_bench crypto_bench token_lookup_bench \
  >/dev/null

# micro_field <json file> <benchmark name> <field> -> the field of that run
micro_field() {
  /usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
run = next(r for r in runs if r["name"].split("/")[0] == sys.argv[2])
print(run[sys.argv[3]])' "$@"
}

"$micro_build/bin/template_bench" --benchmark_filter='^BM_Template' --benchmark_format=json \
  >"$scratch/template.json" 2>/dev/null
execute=$(micro_field "$scratch/template.json" BM_TemplateExecute bytes_per_second)
parse=$(micro_field "$scratch/template.json" BM_TemplateParse real_time)
parse_unit=$(micro_field "$scratch/template.json" BM_TemplateParse time_unit)
row template_execute "$(/usr/bin/python3 -c "print(round($execute / 1e6, 1))")" 100 "MB/s (ref: goal)"
row template_parse "$(/usr/bin/python3 -c "print(round($parse / {'ns': 1000, 'us': 1, 'ms': 0.001}['$parse_unit'], 1))")" 200 \
  "us, lower is better (ref: goal)"

# The issue list page's real template files: what parsing and executing cost.
# A line of information, not a row: should the page's templates have moved
# past the program, the rows below still come.
micro_us() {  # micro_us <json> <benchmark> -> microseconds per iteration
  /usr/bin/python3 -c "print(round($(micro_field "$1" "$2" real_time) / {'ns': 1000, 'us': 1, 'ms': 0.001}['$(micro_field "$1" "$2" time_unit)'], 1))"
}
if "$micro_build/bin/template_bench" --benchmark_filter='^BM_(IssuesPage|ParliamentRows)' \
  --benchmark_format=json >"$scratch/page.json" 2>"$scratch/page.err"; then
  echo "INFO issues_page_templates parse=$(micro_us "$scratch/page.json" BM_IssuesPageParse)us" \
    "parse+first_execute=$(micro_us "$scratch/page.json" BM_IssuesPageParseAndExecute)us" \
    "execute=$(micro_us "$scratch/page.json" BM_IssuesPageExecute)us (one core, 50 issues)" \
    "parliament_rows_execute=$(micro_us "$scratch/page.json" BM_ParliamentRowsExecute)us"
else
  echo "INFO issues_page_templates error=\"$(grep -m1 '^template_bench:' "$scratch/page.err" || echo 'template_bench failed')\""
fi

per_second() {  # per_second <json> <benchmark> -> operations per second on one core
  local t unit
  t=$(micro_field "$1" "$2" real_time)
  unit=$(micro_field "$1" "$2" time_unit)
  /usr/bin/python3 -c "print(round({'ns': 1e9, 'us': 1e6, 'ms': 1e3}['$unit'] / $t, 1))"
}
"$micro_build/bin/crypto_bench" --benchmark_format=json >"$scratch/crypto.json" 2>/dev/null
echo "INFO vote_message=$(per_second "$scratch/crypto.json" BM_VoteMessage)/s" \
  "keygen_2048=$(per_second "$scratch/crypto.json" BM_GenerateKey)/s" \
  "bcrypt_12=$(per_second "$scratch/crypto.json" BM_Bcrypt)/s (one core)"
# The raw RSA operations on one core and openssl's, in turn.
rsa_ours() {  # -> "<signatures/s> <verifications/s>"
  "$micro_build/bin/crypto_bench" --benchmark_filter='BM_RawPrivate|BM_VerifyRaw' \
    --benchmark_format=json >"$scratch/crypto.$round.json" 2>/dev/null
  echo "$(per_second "$scratch/crypto.$round.json" BM_RawPrivate)" \
    "$(per_second "$scratch/crypto.$round.json" BM_VerifyRaw)"
}
rsa_ref() { openssl speed -seconds 2 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $(NF-1), $NF}'; }
interleave rsa_raw rsa_ours rsa_ref
read -r ours _ ref _ < <(median_round rsa_raw 0)
row blind_sign_raw "$ours" "$ref" "signatures/s, one core (ref: openssl speed; median round)"
read -r _ ours _ ref < <(median_round rsa_raw 1)
row verify_raw "$ours" "$ref" "verifications/s, one core (ref: openssl speed; median round)"

# The token reads through the models, then pgbench on their statements
# (bench/sql/token_lookup.sql) for the member the program made, checked first.
token_ours() {
  MOLVAN_BENCH_DSN="$dsn" MOLVAN_BENCH_TOKEN_FILE="$scratch/token" \
    "$micro_build/bin/token_lookup_bench" --benchmark_format=json >"$scratch/token.json" 2>/dev/null
  /usr/bin/python3 -c "print(round($(micro_field "$scratch/token.json" BM_TokenLookup items_per_second), 1))"
}
token_ref() {
  local hash user identity
  hash=$(printf '%s' "$(cat "$scratch/token")" | sha256sum | cut -d' ' -f1)
  read -r user identity < <(psql "$dsn" -AtF ' ' -c "SELECT user_id, user_identity_id FROM tokens WHERE hash = '\\x$hash'")
  reference_check bench/sql/token_lookup.sql -D "hash=\\x$hash" -D "user=$user" \
    --expect "col1=$identity" --expect "col1=$user"
  pgbench_run -M prepared -c 16 -j 16 -T "$duration" -D "hash=\\x$hash" -D "user=$user" \
    -f bench/sql/token_lookup.sql "$dsn"
}
interleave token_lookup token_ours token_ref
read -r ours ref < <(median_round token_lookup)
row token_lookup "$ours" "$ref" "lookups/s, 16 threads (ref: pgbench -M prepared; median round)"
