# The public ballot box of one issue with $BENCH_BALLOTS (100,000) ballots:
#   ballots  GET /v1/issues/:id/ballots, every page in turn, in ballots per
#            second against `COPY (SELECT ...) TO STDOUT` of the same columns in
#            the same order through psql; beside it the server's RSS while it
#            streams, for small and large pages (flat: not proportional);
#   recount  `molvan-vote recount -file` of the saved box on every core (reading
#            the file included), against `openssl speed -multi <cores> rsa2048`
#            verifications: per core x cores, under the same load.
# Rounds alternate ours and the reference; the median round is reported.
# rows: ballots recount
# Sourced by bench/run (helpers, $port, $molvan_pid, $dsn, $scratch, $cores).
ballots_dir="$scratch/ballots"
mkdir -p "$ballots_dir"
ballots_url="http://127.0.0.1:$port"
ballots_total=${BENCH_BALLOTS:-100000}
ballots_rounds=${BENCH_BALLOT_ROUNDS:-5}

ballots_psql() { psql "$dsn" -v ON_ERROR_STOP=1 -qAt "$@"; }

# A member who may read issues (registered, then activated by hand).
ballots_email="bench-ballots-$$@example.org"
ballots_token=$(curl -fs -X POST "$ballots_url/v1/users" \
  -d "{\"provider_id\": 1, \"username\": \"$ballots_email\", \"email\": \"$ballots_email\", \"password\": \"bench-password\", \"name\": \"Bench\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["authentication_token"]["token"])')
ballots_psql -c "UPDATE users SET activated = true WHERE email = '$ballots_email'"

# The issue with a key of its own, straight into the table: the ballots are
# signed with it below.
openssl genrsa -traditional -out "$ballots_dir/key.pem" 2048 2>/dev/null
ballots_n=$(openssl rsa -in "$ballots_dir/key.pem" -noout -modulus | cut -d= -f2)
ballots_issue=$(ballots_psql -c "
INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem)
VALUES ('Ballot box', 'a benchmark issue', now(), now(), decode('$ballots_n', 'hex'), 65537,
        convert_to(\$pem\$$(cat "$ballots_dir/key.pem")
\$pem\$, 'UTF8'))
RETURNING id" | head -n 1)
ballots_psql -c "INSERT INTO options (issue_id, label) VALUES ($ballots_issue, 'yes'), ($ballots_issue, 'no'), ($ballots_issue, 'abstain')" >/dev/null
ballots_first_option=$(ballots_psql -c "SELECT min(id) FROM options WHERE issue_id = $ballots_issue")

# Ballots as members' clients end up with them (raw RSA over the vote digest),
# one COPY file per core. Inserted as rows: the vote endpoint is measured
# elsewhere. Their signatures were "issued" to members who are gone since.
bench/gen-ballots "$ballots_dir/key.pem" "$ballots_issue" "$ballots_first_option" "$ballots_total" "$cores" "$ballots_dir"
for f in "$ballots_dir"/ballots.*.copy; do
  ballots_psql -c "\\copy votes (option_id, nonce, signature) FROM '$f'"
done
ballots_psql -c "UPDATE issues SET blind_signs_removed = $ballots_total WHERE id = $ballots_issue; ANALYZE votes"
echo "ballots: $(ballots_psql -c "SELECT count(*) FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = $ballots_issue") ballots stored" >&2

# ballots_fetch <page size> -> ballots/s for reading the whole box page by page
# (and the last page's answer in $ballots_dir/page.json).
ballots_fetch() {
  /usr/bin/python3 - "$ballots_url" "$ballots_issue" "$ballots_token" "$1" "$ballots_total" <<'PY'
import http.client, json, sys, time
base, issue, token, size, total = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
host = base.split("//")[1]
conn = http.client.HTTPConnection(host)
after, got, start = "", 0, time.monotonic()
while True:
    path = "/v1/issues/%s/ballots?page_size=%s%s" % (issue, size, "&after=" + after if after else "")
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    answer = conn.getresponse()
    body = answer.read()
    if answer.status != 200: sys.exit("ballot box: status %d: %s" % (answer.status, body[:200]))
    # Only the cursor is looked for: parsing is the client's cost, not the server's.
    tail = body[-600:].decode()
    got += body.count(b'"signature"')
    cursor = tail[tail.rindex('"next_after": ') + 14:].strip().rstrip("}").strip()
    if cursor == "null": break
    after = json.loads(cursor)
elapsed = time.monotonic() - start
if got != total: sys.exit("ballot box: %d ballots read, %d stored" % (got, total))
print(round(got / elapsed, 1))
PY
}

ballots_copy_sql="COPY (SELECT v.option_id, v.nonce, v.signature FROM votes v JOIN options o ON o.id = v.option_id WHERE o.issue_id = $ballots_issue ORDER BY v.signature) TO STDOUT"
ballots_copy() {  # -> rows/s
  local start end
  start=$(date +%s.%N)
  psql "$dsn" -X -qAt -c "$ballots_copy_sql" >/dev/null
  end=$(date +%s.%N)
  /usr/bin/python3 -c "print(round($ballots_total / ($end - $start), 1))"
}

# ballots_peak_rss <page size> -> the server's peak RSS in kB while the box is read
ballots_peak_rss() {
  local sampler peak
  ( peak=0
    while :; do
      v=$(rss_kb "$molvan_pid"); ((v > peak)) && peak=$v
      echo "$peak" >"$ballots_dir/peak"
      sleep 0.005
    done ) &
  sampler=$!
  ballots_fetch "$1" >/dev/null
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  cat "$ballots_dir/peak"
}

ballots_fetch 100000 >/dev/null  # warm the table and the server
ballots_ours() {  # -> "<one page> <pages of 10000>" in ballots/s
  local one pages
  one=$(ballots_fetch 100000)
  pages=$(ballots_fetch 10000)
  echo "$one $pages"
}
BENCH_ROUNDS=$ballots_rounds interleave ballots ballots_ours ballots_copy
read -r ours pages ref < <(median_round ballots)
row ballots "$ours" "$ref" "ballots/s" "pages_of_10000=$pages"

ballots_idle_kb=$(rss_kb "$molvan_pid")
ballots_small_kb=$(ballots_peak_rss 100)
ballots_large_kb=$(ballots_peak_rss 100000)
echo "ballots: server RSS idle $((ballots_idle_kb / 1024)) MB; peak while streaming $ballots_total ballots: $((ballots_small_kb / 1024)) MB in pages of 100, $((ballots_large_kb / 1024)) MB in one page of $((ballots_total * 460 / 1024 / 1024)) MB of JSON" >&2

# ---- recount --------------------------------------------------------------
"$bin/molvan-vote" recount -url "$ballots_url" -token "$ballots_token" -issue "$ballots_issue" \
  -save "$ballots_dir/box.jsonl" >/dev/null
ballots_recount() {  # -> ballots/s for the whole offline recount, reading the file included
  local start end
  start=$(date +%s.%N)
  "$bin/molvan-vote" recount -file "$ballots_dir/box.jsonl" -threads "$cores" >/dev/null
  end=$(date +%s.%N)
  /usr/bin/python3 -c "print(round($ballots_total / ($end - $start), 1))"
}
# Verifications per second of every core at once: per core x cores, measured
# under the same load as ours.
ballots_openssl() {
  openssl speed -seconds 2 -multi "$cores" rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $7}'
}
BENCH_ROUNDS=$ballots_rounds interleave recount ballots_recount ballots_openssl
read -r ours ref < <(median_round recount)
row recount "$ours" "$ref" "ballots/s"
