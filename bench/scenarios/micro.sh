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

# median_round <file of "ours ref" lines> -> the line whose ours/ref is the
# median. Rows this noisy (±40% between runs here) take turns with their
# reference several times and report the median round.
median_round() {
  /usr/bin/python3 -c '
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
rows.sort(key=lambda r: float(r[0]) / float(r[1]))
print(*rows[len(rows) // 2])
print("rounds:", " ".join("%.3f" % (float(r[0]) / float(r[1])) for r in rows), file=sys.stderr)' "$1"
}
micro_rounds=${BENCH_ROUNDS:-3}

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
: >"$scratch/sign.rounds"
: >"$scratch/verify.rounds"
for round in $(seq "$micro_rounds"); do
  "$micro_build/bin/crypto_bench" --benchmark_filter='BM_RawPrivate|BM_VerifyRaw' \
    --benchmark_format=json >"$scratch/crypto.$round.json" 2>/dev/null
  read -r ossl_sign ossl_verify < <(openssl speed -seconds 2 rsa2048 2>/dev/null |
    awk '/^rsa 2048 bits/ {print $(NF-1), $NF}')
  echo "$(per_second "$scratch/crypto.$round.json" BM_RawPrivate) $ossl_sign" >>"$scratch/sign.rounds"
  echo "$(per_second "$scratch/crypto.$round.json" BM_VerifyRaw) $ossl_verify" >>"$scratch/verify.rounds"
done
read -r ours ref < <(median_round "$scratch/sign.rounds")
row blind_sign_raw "$ours" "$ref" "signatures/s, one core (ref: openssl speed; median of $micro_rounds rounds)"
read -r ours ref < <(median_round "$scratch/verify.rounds")
row verify_raw "$ours" "$ref" "verifications/s, one core (ref: openssl speed; median of $micro_rounds rounds)"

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
: >"$scratch/token.rounds"
for round in $(seq "$micro_rounds"); do
  MOLVAN_BENCH_DSN="$dsn" MOLVAN_BENCH_TOKEN_FILE="$scratch/token" \
    "$micro_build/bin/token_lookup_bench" --benchmark_format=json >"$scratch/token.json" 2>/dev/null
  ours=$(micro_field "$scratch/token.json" BM_TokenLookup items_per_second)
  token_hash=$(printf '%s' "$(cat "$scratch/token")" | sha256sum | cut -d' ' -f1)
  token_user=$(psql "$dsn" -Atc "SELECT user_id FROM tokens WHERE hash = '\\x$token_hash'")
  ref=$(pgbench -n -M prepared -c 16 -j 16 -T "$duration" -D hash="\\x$token_hash" -D user="$token_user" \
    -f "$scratch/token.sql" "$dsn" 2>/dev/null | awk '/^tps/ {print $3; exit}')
  echo "$(/usr/bin/python3 -c "print(round($ours, 1))") $ref" >>"$scratch/token.rounds"
done
read -r ours ref < <(median_round "$scratch/token.rounds")
row token_lookup "$ours" "$ref" \
  "lookups/s, 16 threads (ref: pgbench -M prepared; median of $micro_rounds rounds)"
