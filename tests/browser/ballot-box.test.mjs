// "Is my vote counted?" on the issue page: the box's fingerprint and counts
// come with the page; the check runs only when the member asks, never in the
// page view that cast the ballot; it finds the ballot under the key the box
// names, reads a large box only in a slice of at least a thousand ballots,
// reports a ballot moved to another option, and offers a receipt only with
// -vote-receipts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { api, apiIssue, apiMember, devLogin, fixtures, status, watch } from "./support.mjs";

const f = fixtures({ server: {}, receipts: { args: ["-vote-receipts"] },
                     padded: { args: ["-blind-scheme", "rsabssa-sha384-pss-deterministic"] } });

const ballotStatus = (page, text) => page.locator("#ballot-status", { hasText: text }).waitFor();

// Votes and casts in a fresh context; returns a page opened two hours later
// (past the check's wait) on the issue.
async function voteAndComeBack(server, issue, label, { acceptDownloads = false } = {}) {
  const context = await f.browser.newContext({ acceptDownloads });
  const page = await context.newPage();
  const faults = watch(page, server.url);
  await devLogin(page, server);
  await page.goto(`${server.url}/issues/${issue.id}`);
  await page.getByLabel(label).check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  // Not in the page view of the cast.
  await ballotStatus(page, "Prüfen Sie Ihre Stimme später, frühestens nach");
  assert.ok(await page.locator("#ballot-check-row").isHidden());
  await page.close();
  const later = await context.newPage();
  const laterFaults = watch(later, server.url);
  await later.clock.setFixedTime(Date.now() + 2 * 3600_000);
  await later.goto(`${server.url}/issues/${issue.id}`);
  return { context, page: later, faults: [faults, laterFaults] };
}

for (const [scheme, name] of [["raw", "server"], ["rsabssa-sha384-pss-deterministic", "padded"]]) {
test(`the browser finds its ballot in the box when the member asks, later (scheme ${scheme})`, async () => {
  const server = f[name];
  const admin = await apiMember(server);
  const issue = await apiIssue(server, admin.token, { title: "Urne", options: ["Ja", "Nein"] });
  const box = (await api(server, "GET", `/v1/issues/${issue.id}/ballots`, { token: admin.token })).data;
  const fingerprint = box.ballot_box.key_fingerprint;

  const { context, page, faults } = await voteAndComeBack(server, issue, "Nein");
  assert.equal(await page.locator("#vote-form").getAttribute("data-scheme"), scheme);
  // The page carries the counts and the fingerprint, short and in full.
  assert.equal(await page.locator("#ballot-box-fingerprint").textContent(), fingerprint.slice(0, 16));
  assert.equal(await page.locator("#ballot-box-fingerprint-full").textContent(), fingerprint);
  assert.equal(await page.locator("#ballot-box-cast").textContent(), "1");
  assert.equal(await page.locator("#ballot-box-issued").textContent(), "1");
  const reads = [];
  page.on("request", (r) => r.url().includes("/ballots") && reads.push(r.url()));
  await page.getByRole("button", { name: "Meine Stimme in der Urne prüfen" }).click();
  await ballotStatus(page, `Ihre Stimme ist gezählt: Ihr Stimmzettel liegt in der Urne, signiert mit dem Schlüssel ${fingerprint.slice(0, 16)}.`);
  assert.equal(reads.length, 1);
  // No receipt without the setting.
  assert.equal(await page.locator("#ballot-receipt").count(), 0);

  // Moved behind the server's back: the page says so.
  const nein = issue.options.find((o) => o.label === "Nein").id;
  const ja = issue.options.find((o) => o.label === "Ja").id;
  await f.db.query(`UPDATE votes SET option_id = ${ja} WHERE option_id = ${nein}`);
  await page.reload();
  await page.getByRole("button", { name: "Meine Stimme in der Urne prüfen" }).click();
  await ballotStatus(page, "Ihr Stimmzettel liegt in der Urne, aber nicht für die Möglichkeit, die Sie gewählt haben.");
  assert.deepEqual(faults.flat(), []);
  await context.close();
});
}

test("with -vote-receipts the checked ballot downloads as a receipt, with a word on what it proves", async () => {
  const admin = await apiMember(f.receipts);
  const issue = await apiIssue(f.receipts, admin.token, { title: "Beleg", options: ["Ja", "Nein"] });
  const { context, page, faults } = await voteAndComeBack(f.receipts, issue, "Ja", { acceptDownloads: true });
  assert.ok(await page.locator("#ballot-receipt").isHidden());
  await page.getByRole("button", { name: "Meine Stimme in der Urne prüfen" }).click();
  await ballotStatus(page, "Ihre Stimme ist gezählt");
  assert.match(await page.locator("#ballot-receipt-row").textContent(), /wie Sie abgestimmt haben/);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Stimmzettel als Beleg herunterladen" }).click(),
  ]);
  const receipt = JSON.parse(await readFile(await download.path(), "utf8"));
  assert.deepEqual(Object.keys(receipt).sort(),
                   ["counted", "issue_id", "key_fingerprint", "nonce", "option_id", "signature"]);
  assert.equal(receipt.option_id, issue.options.find((o) => o.label === "Ja").id);
  const now = (await api(f.receipts, "GET", `/v1/issues/${issue.id}/ballots`, { token: admin.token })).data;
  assert.deepEqual(now.ballots, [{ option_id: receipt.option_id, nonce: receipt.nonce, signature: receipt.signature }]);
  assert.deepEqual(faults.flat(), []);
  await context.close();
});

test("a large box is read only in the ballot's slice, of at least a thousand ballots", async () => {
  const admin = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token, { title: "Große Urne", options: ["Ja", "Nein"] });
  // 6,000 ballots of other members (their signatures are never checked here),
  // spread evenly below the modulus as a key's signatures are: 256-byte
  // hashes, those not below the modulus left out (equal lengths compare as
  // numbers). The modulus' first byte is at least 0x80, so 20,000 are enough.
  const other = issue.options[0].id;
  const key = (await api(f.server, "GET", `/v1/issues/${issue.id}/pubkey`, { token: admin.token })).data.public_key;
  assert.equal(key.n.length, 512);
  await f.db.query(`INSERT INTO votes (option_id, nonce, signature)
    SELECT ${other}, int4send(i), s
    FROM generate_series(1, 20000) AS i,
         LATERAL (SELECT sha256(int4send(i)) || sha512(int4send(i)) || sha512(int4send(-i))
                         || sha512(int4send(i + 1000000)) || sha256(int4send(-i - 1000000)) AS s) AS r
    WHERE s < decode('${key.n}', 'hex')
    ORDER BY i LIMIT 6000`);

  const { context, page, faults } = await voteAndComeBack(f.server, issue, "Nein");
  assert.equal(await page.locator("#ballot-box-cast").textContent(), "6001");
  const pages = [];
  page.on("response", (r) => r.url().includes("/ballots") && pages.push(r.json()));
  await page.getByRole("button", { name: "Meine Stimme in der Urne prüfen" }).click();
  await ballotStatus(page, "Ihre Stimme ist gezählt");
  const read = (await Promise.all(pages)).flatMap((p) => p.ballots);
  assert.ok(read.length >= 1000 && read.length < 6001, `${read.length} ballots read`);
  // The slice is one run of the box's order.
  const sigs = read.map((b) => Buffer.from(b.signature, "base64"));
  for (let i = 1; i < sigs.length; i++) assert.ok(Buffer.compare(sigs[i - 1], sigs[i]) < 0);
  assert.ok(read.some((b) => b.option_id === issue.options[1].id));
  assert.deepEqual(faults.flat(), []);
  await context.close();
});

test("every slice holds its share of ballots, wherever the ballot lies below the modulus", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  await page.goto(`${f.server.url}/`);
  // Moduli with a thin top (just above 2^2047) and a full one; ballots at the
  // bottom, the middle and just below n; boxes below and far above 2,000.
  const got = await page.evaluate(async () => {
    const { sliceOf, compareBytes } = await import("/static/ballot.js");
    const { bigToBytes, bytesToBig, parseKey } = await import("/static/ballot-core.js");
    const out = [];
    for (const n of [(1n << 2047n) + (1n << 2040n) + 1n, (1n << 2048n) - 159n]) {
      const key = parseKey({ n: n.toString(16), e: 65537 });
      for (const v of [(1n << 2040n) + 5n, n / 2n, n - 1n]) {
        for (const total of [1999, 6001, 1_000_000]) {
          const sig = bigToBytes(v);
          const slice = sliceOf(key, sig, total);
          if (!slice) {
            out.push({ total, whole: true });
            continue;
          }
          const expected = Number((BigInt(total) * (bytesToBig(slice.to) - bytesToBig(slice.from) - 1n)) / n);
          out.push({ total, inside: compareBytes(slice.from, sig) < 0 && compareBytes(sig, slice.to) < 0, expected });
        }
      }
    }
    return out;
  });
  for (const r of got) {
    if (r.total < 2000) assert.ok(r.whole, JSON.stringify(r));
    else assert.ok(r.inside && r.expected >= 1250 && r.expected < 2500, JSON.stringify(r));
  }
  await context.close();
});
