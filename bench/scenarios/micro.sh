# Google Benchmark programs beside their references: the template engine
# against its goals, the raw RSA operations against `openssl speed`, and the
# authentication reads through the models against pgbench on the same
# statements with the same 16 clients.
micro_build=build/bench-tools
cmake -S . -B "$micro_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVAN_TESTS=OFF \
  -DMOLVAN_BENCH=ON -DMOLVAN_BIN_DIR="$PWD/$micro_build/bin" \
  -DMOLVAN_ONLY="platform/base;platform/json;platform/pg;platform/htmltemplate;internal/validator;internal/crypto;internal/data;bench" \
  >/dev/null
cmake --build "$micro_build" -j "$cores" --target template_bench page_bench crypto_bench token_lookup_bench \
  >/dev/null

# micro_field <json file> <benchmark name> <field> -> the field of that run
micro_field() {
  /usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
run = next(r for r in runs if r["name"].split("/")[0] == sys.argv[2])
print(run[sys.argv[3]])' "$@"
}

"$micro_build/bin/template_bench" --benchmark_format=json >"$scratch/template.json" 2>/dev/null
execute=$(micro_field "$scratch/template.json" BM_TemplateExecute bytes_per_second)
parse=$(micro_field "$scratch/template.json" BM_TemplateParse real_time)
parse_unit=$(micro_field "$scratch/template.json" BM_TemplateParse time_unit)
row template_execute "$(/usr/bin/python3 -c "print(round($execute / 1e6, 1))")" 100 "MB/s (ref: goal)"
row template_parse "$(/usr/bin/python3 -c "print(round($parse / {'ns': 1000, 'us': 1, 'ms': 0.001}['$parse_unit'], 1))")" 200 \
  "us, lower is better (ref: goal)"

# The issue list page's real template files: what parsing and executing cost.
"$micro_build/bin/page_bench" --benchmark_format=json >"$scratch/page.json" 2>/dev/null
micro_us() {  # micro_us <json> <benchmark> -> microseconds per iteration
  /usr/bin/python3 -c "print(round($(micro_field "$1" "$2" real_time) / {'ns': 1000, 'us': 1, 'ms': 0.001}['$(micro_field "$1" "$2" time_unit)'], 1))"
}
echo "INFO issues_page_templates parse=$(micro_us "$scratch/page.json" BM_IssuesPageParse)us" \
  "parse+first_execute=$(micro_us "$scratch/page.json" BM_IssuesPageParseAndExecute)us" \
  "execute=$(micro_us "$scratch/page.json" BM_IssuesPageExecute)us (one core, 50 issues)"

"$micro_build/bin/crypto_bench" --benchmark_format=json >"$scratch/crypto.json" 2>/dev/null
per_second() {  # per_second <benchmark> -> operations per second on one core
  local t unit
  t=$(micro_field "$scratch/crypto.json" "$1" real_time)
  unit=$(micro_field "$scratch/crypto.json" "$1" time_unit)
  /usr/bin/python3 -c "print(round({'ns': 1e9, 'us': 1e6, 'ms': 1e3}['$unit'] / $t, 1))"
}
read -r ossl_sign ossl_verify < <(openssl speed -seconds 3 rsa2048 2>/dev/null |
  awk '/^rsa 2048 bits/ {print $(NF-1), $NF}')
row blind_sign_raw "$(per_second BM_RawPrivate)" "$ossl_sign" "signatures/s, one core (ref: openssl speed)"
row verify_raw "$(per_second BM_VerifyRaw)" "$ossl_verify" "verifications/s, one core (ref: openssl speed)"
echo "INFO vote_message=$(per_second BM_VoteMessage)/s keygen_2048=$(per_second BM_GenerateKey)/s bcrypt_12=$(per_second BM_Bcrypt)/s (one core)"

MOLVAN_BENCH_DSN="$dsn" MOLVAN_BENCH_TOKEN_FILE="$scratch/token" \
  "$micro_build/bin/token_lookup_bench" --benchmark_format=json >"$scratch/token.json" 2>/dev/null
ours=$(micro_field "$scratch/token.json" BM_TokenLookup items_per_second)
token_hash=$(printf '%s' "$(cat "$scratch/token")" | sha256sum | cut -d' ' -f1)
token_user=$(psql "$dsn" -Atc "SELECT user_id FROM tokens WHERE hash = '\\x$token_hash'")
cat >"$scratch/token.sql" <<'SQL'
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = :hash::bytea AND tokens.scope = 'authentication' AND tokens.expiry > now();
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :user;
SQL
ref=$(pgbench -n -M prepared -c 16 -j 16 -T "$duration" -D hash="\\x$token_hash" -D user="$token_user" \
  -f "$scratch/token.sql" "$dsn" 2>/dev/null | awk '/^tps/ {print $3; exit}')
row token_lookup "$(/usr/bin/python3 -c "print(round($ours, 1))")" "$ref" "lookups/s, 16 threads (ref: pgbench -M prepared)"
