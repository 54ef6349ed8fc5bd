// "Is my vote counted?" on the issue page: after casting, and after a reload,
// the browser finds its own ballot in the public ballot box under the key
// fingerprint the box names; its receipt downloads; a ballot moved to another
// option in the database is reported as such.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { api, apiIssue, apiMember, devLogin, fixtures, watch } from "./support.mjs";

const f = fixtures();

const ballotStatus = (page, text) => page.locator("#ballot-status", { hasText: text }).waitFor();

test("the browser finds its ballot after casting and after a reload", async () => {
  const admin = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token, { title: "Urne", options: ["Ja", "Nein"] });
  const box = (await api(f.server, "GET", `/v1/issues/${issue.id}/ballots`, { token: admin.token })).data;
  const fingerprint = box.ballot_box.key_fingerprint;

  const context = await f.browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await devLogin(page, f.server);
  await page.goto(`${f.server.url}/issues/${issue.id}`);
  await page.locator("#ballot-box-fingerprint", { hasText: fingerprint }).waitFor();
  assert.equal(await page.locator("#ballot-box-cast").textContent(), "0");
  assert.ok(await page.locator("#ballot-receipt").isHidden());  // no ballot in this browser yet

  await page.getByLabel("Nein").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await page.locator("#vote-status", { hasText: "Ihre Stimme wurde anonym abgegeben und gezählt." }).waitFor();
  await ballotStatus(page, "Ihre Stimme ist gezählt");
  assert.match(await page.locator("#ballot-status").textContent(), new RegExp(fingerprint));
  assert.equal(await page.locator("#ballot-box-cast").textContent(), "1");
  assert.equal(await page.locator("#ballot-box-issued").textContent(), "1");

  await page.reload();
  await ballotStatus(page, `Ihre Stimme ist gezählt: Ihr Stimmzettel liegt in der Urne, signiert mit dem Schlüssel ${fingerprint}.`);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Stimmzettel als Beleg herunterladen" }).click(),
  ]);
  const receipt = JSON.parse(await readFile(await download.path(), "utf8"));
  const nein = issue.options.find((o) => o.label === "Nein").id;
  assert.deepEqual(Object.keys(receipt).sort(),
                   ["counted", "issue_id", "key_fingerprint", "nonce", "option_id", "signature"]);
  assert.equal(receipt.issue_id, issue.id);
  assert.equal(receipt.option_id, nein);
  assert.equal(receipt.key_fingerprint, fingerprint);
  assert.equal(receipt.counted, true);
  // The receipt is the ballot in the box.
  const now = (await api(f.server, "GET", `/v1/issues/${issue.id}/ballots`, { token: admin.token })).data;
  assert.deepEqual(now.ballots, [{ option_id: nein, nonce: receipt.nonce, signature: receipt.signature }]);

  // Moved behind the server's back: the page says so.
  const ja = issue.options.find((o) => o.label === "Ja").id;
  await f.db.query(`UPDATE votes SET option_id = ${ja} WHERE option_id = ${nein}`);
  await page.reload();
  await ballotStatus(page, "Ihr Stimmzettel liegt in der Urne, aber nicht für die Möglichkeit, die Sie gewählt haben.");
  assert.deepEqual(faults, []);
  await context.close();
});
