// vote.js against the JSON API: the digest agrees with the command-line vote
// client byte for byte, a ballot blinded, unblinded and checked in the
// browser is accepted by the server once, and a forged signature is caught
// before the cast, on a page that holds nothing but the vote form; the PSS
// encoding and blinding of ballot-core.js meet the published test vector.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { apiIssue, apiMember, fixtures, repo, storedBallot, watch } from "./support.mjs";

const f = fixtures();

// A page of the server's origin that carries only the vote form, under the
// same policy as the real pages; the web exchanges go to their /v1 twins with
// the member's bearer token.
async function harness(issue, token) {
  const key = (await (await fetch(`${f.server.url}/v1/issues/${issue.id}/pubkey`,
                                  { headers: { Authorization: `Bearer ${token}` } })).json()).public_key;
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  const sent = [];
  const radios = issue.options
    .map((o) => `<label><input type="radio" name="option_id" value="${o.id}"> ${o.label}</label>`)
    .join("");
  const counts = issue.options.map((o) => `<span class="vote-count" data-option-id="${o.id}">0</span>`).join("");
  await page.route(`${f.server.url}/harness`, (route) =>
    route.fulfill({
      contentType: "text/html; charset=utf-8",
      headers: { "Content-Security-Policy": "default-src 'self'" },
      body: `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>t</title>
        <meta name="molvan-ballot-key" content="harness">
        <script type="module" src="/static/vote.js"></script></head><body>
        <form id="vote-form" data-issue-id="${issue.id}" data-cast-delay-ms="0" data-key-n="${key.n}"
          data-key-e="${key.e}" data-scheme="${key.scheme || "raw"}">${radios}
        <button type="submit">Abstimmen</button></form>
        <p id="vote-status" role="status" aria-live="polite"></p>${counts}</body></html>`,
    }));
  const toApi = (path, auth) => async (route) => {
    const request = route.request();
    sent.push({ path, body: request.postData() });
    const headers = { "content-type": "application/json" };
    if (auth) headers.authorization = `Bearer ${token}`;
    const response = await route.fetch({ url: f.server.url + path, headers });
    await route.fulfill({ response });
  };
  await page.route(`${f.server.url}/issues/${issue.id}/blind-sign`, toApi(`/v1/issues/${issue.id}/blind-sign`, true));
  await page.route(`${f.server.url}/votes`, toApi("/v1/votes", false));
  await page.goto(`${f.server.url}/harness`);
  return { page, faults, sent, context };
}

test("the vote digest is the command-line client's", async () => {
  const admin = await apiMember(f.server);
  const voter = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token);
  const option = issue.options[1];
  const { page, context } = await harness(issue, voter.token);

  const digestHex = (issueId, optionId, nonce) =>
    page.evaluate(async ([i, o, n]) => {
      const { voteDigest } = await import("/static/ballot-core.js");
      const d = await voteDigest(i, o, new TextEncoder().encode(n));
      return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
    }, [issueId, optionId, nonce]);

  // The fixed example: issue 1, option 2, no nonce.
  assert.equal(await digestHex(1, 2, ""), "8c7654ecfd7b0b623b803e2f4e02ad1cc84278efdfcd7c4c9208edd81f17e115");

  const nonce = "ein Nonce, ä";
  const { stderr } = await promisify(execFile)(
    join(process.env.MOLVAN_BIN_DIR || join(repo, "build/test/bin"), "molvan-vote"),
    ["-url", f.server.url, "-token", voter.token, "-issue", String(issue.id), "-option", String(option.id),
     "-nonce", nonce, "-v"]);
  const fromClient = /vote digest: ([0-9a-f]{64})/.exec(stderr)?.[1];
  assert.ok(fromClient, stderr);
  assert.equal(await digestHex(issue.id, option.id, nonce), fromClient);
  await context.close();
});

test("a ballot built in the browser is accepted once", async () => {
  const admin = await apiMember(f.server);
  const voter = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token);
  const chosen = issue.options[2];
  const { page, faults, sent, context } = await harness(issue, voter.token);

  await page.check(`input[value="${chosen.id}"]`);
  await page.click('button[type="submit"]');
  await page.locator("#vote-status", { hasText: "gezählt" }).waitFor();
  assert.equal(await page.textContent("#vote-status"), "Ihre Stimme wurde anonym abgegeben und gezählt.");
  assert.equal(await page.textContent(`.vote-count[data-option-id="${chosen.id}"]`), "1");

  const [sign, cast] = [sent.find((s) => s.path.endsWith("/blind-sign")), sent.find((s) => s.path === "/v1/votes")];
  const ballot = JSON.parse(cast.body);
  assert.deepEqual(Object.keys(ballot).sort(), ["issue_id", "nonce", "option_id", "signature"]);
  assert.equal(ballot.issue_id, issue.id);
  assert.equal(ballot.option_id, chosen.id);
  assert.equal(Buffer.from(ballot.nonce, "base64").length, 32);
  // What the server was asked to sign is not the digest itself.
  const message = Buffer.alloc(16);
  message.writeBigUInt64BE(BigInt(issue.id), 0);
  message.writeBigUInt64BE(BigInt(chosen.id), 8);
  const digest = createHash("sha256").update(Buffer.concat([message, Buffer.from(ballot.nonce, "base64")])).digest();
  const blinded = Buffer.from(JSON.parse(sign.body).blinded_vote, "base64");
  assert.ok(blinded.length > 200 && !blinded.subarray(-32).equals(digest));

  const stored = await storedBallot(page, issue.id);
  assert.deepEqual({ ...ballot, state: "cast" },
                   { issue_id: stored.issue_id, option_id: stored.option_id, nonce: stored.nonce,
                     signature: stored.signature, state: stored.state });

  // The server holds exactly this vote, and takes the signature only once.
  const read = await fetch(`${f.server.url}/v1/issues/${issue.id}`, { headers: { Authorization: `Bearer ${admin.token}` } });
  const counts = Object.fromEntries((await read.json()).options.map((o) => [o.id, o.vote_count]));
  assert.deepEqual(counts, Object.fromEntries(issue.options.map((o) => [o.id, o.id === chosen.id ? 1 : 0])));
  const again = await fetch(`${f.server.url}/v1/votes`, { method: "POST", body: cast.body });
  assert.equal(again.status, 409);
  assert.deepEqual(faults, []);
  await context.close();
});

const countsOf = async (issue, token) => {
  const res = await fetch(`${f.server.url}/v1/issues/${issue.id}`, { headers: { Authorization: `Bearer ${token}` } });
  return (await res.json()).options.map((o) => o.vote_count);
};

test("a signature that does not verify is never cast", async () => {
  const admin = await apiMember(f.server);
  const voter = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token);
  const { page, faults, sent, context } = await harness(issue, voter.token);
  // The server's true answer with one bit of the signature flipped.
  await page.route(`${f.server.url}/issues/${issue.id}/blind-sign`, async (route) => {
    const response = await route.fetch({
      url: `${f.server.url}/v1/issues/${issue.id}/blind-sign`,
      headers: { "content-type": "application/json", authorization: `Bearer ${voter.token}` },
    });
    const signed = Buffer.from((await response.json()).signed, "base64");
    signed[signed.length - 1] ^= 1;
    await route.fulfill({ response, json: { signed: signed.toString("base64") } });
  });

  await page.check(`input[value="${issue.options[0].id}"]`);
  await page.click('button[type="submit"]');
  await page.locator("#vote-status", { hasText: "Die Signatur des Servers ist ungültig" }).waitFor();
  assert.equal(sent.filter((s) => s.path === "/v1/votes").length, 0);
  assert.equal(await storedBallot(page, issue.id), null);
  assert.deepEqual(await countsOf(issue, admin.token), [0, 0, 0]);
  assert.deepEqual(faults, []);
  await context.close();
});

test("PSS encoding, blinding and unblinding meet the published test vector", async () => {
  const vector = JSON.parse(await readFile(join(repo, "tests/data/rfc9474/sha384-pss-deterministic.json"), "utf8"));
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await page.goto(`${f.server.url}/`);
  const got = await page.evaluate(async (v) => {
    const core = await import("/static/ballot-core.js");
    const key = core.parseKey({ n: v.n, e: Number(BigInt("0x" + v.e)), scheme: core.SCHEME_PSS });
    const msg = core.fromHex(v.msg);
    const salt = core.fromHex(v.salt);
    const r = core.modInverse(BigInt("0x" + v.inv), key.n);
    const { blinded, finish } = await core.blindMessage(key, msg, { salt, r });
    const sig = finish(core.fromHex(v.blind_sig));
    const forged = Uint8Array.from(sig);
    forged[forged.length - 1] ^= 1;
    return {
      encoded: core.toHex(await core.emsaPssEncode(msg, key.bits - 1, salt)),
      blinded: core.toHex(blinded),
      sig: core.toHex(sig),
      verifies: await core.verifyMessage(key, msg, sig),
      forgedVerifies: await core.verifyMessage(key, msg, forged),
      otherMessage: await core.verifyMessage(key, core.fromHex(v.msg + "00"), sig),
    };
  }, vector);
  assert.deepEqual(got, { encoded: vector.encoded_msg, blinded: vector.blinded_msg, sig: vector.sig,
                          verifies: true, forgedVerifies: false, otherMessage: false });
  assert.deepEqual(faults, []);
  await context.close();
});
