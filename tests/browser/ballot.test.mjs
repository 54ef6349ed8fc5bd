// The ballot's life on the issue page: kept in the browser from signature to
// cast, sent again when the cast went unanswered, never in another member's
// way, and cast after a random wait.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createIssue, devLogin, fixtures, shownCounts, status, storedBallot, watch } from "./support.mjs";

// `slow` shares the database and waits up to 3 s before a cast.
const f = fixtures({ server: {}, slow: { args: ["-vote-cast-delay", "3s"] } });

// The two ways a cast can go unanswered: blocked before it reached the
// f.server, or stored there with the answer lost on the way back (the resent
// ballot then meets 409: already counted).
for (const [name, lose, done] of [
  ["blocked cast", (route) => route.abort(), "Ihre Stimme wurde anonym abgegeben und gezählt."],
  ["lost answer", async (route) => {
    await route.fetch();
    await route.abort();
  }, "Ihre Stimme ist gezählt."],
]) {
  test(`a ${name} is sent again on reload and counted once`, async () => {
    const context = await f.browser.newContext();
    const page = await context.newPage();
    const faults = watch(page, f.server.url, { allow: [/net::ERR_FAILED .*\/votes\)$/, /status of 409 .*\/votes\)$/] });
    await devLogin(page, f.server);
    const issue = await createIssue(page, f.server, {
      title: `Parteitag im Herbst (${name})`,
      description: "Wo soll er stattfinden?",
      options: ["Graz", "Linz", "Innsbruck"],
    });
    await page.route(`${f.server.url}/votes`, lose, { times: 1 });
    await page.getByLabel("Linz").check();
    await page.getByRole("button", { name: "Stimme abgeben" }).click();
    await status(page, "bleibt in diesem Browser gespeichert");
    const stored = await storedBallot(page, issue.id);
    assert.equal(stored.cast, false);
    assert.equal(stored.option_id, issue.options.get("Linz"));

    // The page now knows the member holds a signature; the script still has
    // the ballot and casts it.
    await page.reload();
    await status(page, done);
    assert.deepEqual(await storedBallot(page, issue.id), { ...stored, cast: true });
    await page.reload();
    await status(page, "Ihre Stimme ist gezählt.");
    assert.deepEqual(await shownCounts(page), [0, 1, 0]);
    assert.deepEqual(faults, []);
    await context.close();
  });
}

test("another member on the same browser votes too", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await devLogin(page, f.server);
  const issue = await createIssue(page, f.server, {
    title: "Gemeinsamer Rechner",
    description: "Zwei Mitglieder, ein Browser.",
    options: ["Ja", "Nein", "Enthaltung"],
  });
  await page.getByLabel("Ja").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  await page.getByRole("button", { name: "Abmelden" }).click();

  // The first member's ballot stays in storage; it closes nothing for the
  // second member.
  await devLogin(page, f.server);
  await page.goto(`${f.server.url}/issues/${issue.id}`);
  assert.equal(await page.locator("#vote-status").textContent(), "");
  await page.getByLabel("Nein").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  await page.reload();
  assert.deepEqual(await shownCounts(page), [1, 1, 0]);
  await status(page, "Ihre Stimme ist gezählt.");
  assert.deepEqual(faults, []);
  await context.close();
});

test("the cast waits a random time up to the setting, shown with a progress bar", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.slow.url);
  await devLogin(page, f.slow);
  const issue = await createIssue(page, f.slow, {
    title: "Geduld",
    description: "Die Stimme wartet.",
    options: ["Ja", "Nein"],
  });
  assert.equal(await page.locator("#vote-form").getAttribute("data-cast-delay-ms"), "3000");
  // Everything the page shows while it waits, however short the draw.
  await page.evaluate(() => {
    window.seen = { texts: [], bars: 0 };
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeName === "PROGRESS") window.seen.bars++;
      }
      window.seen.texts.push(document.getElementById("vote-status").textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // Hold the cast, to look at the ballot between signature and cast.
  let release;
  const held = new Promise((done) => (release = done));
  let castAt = 0;
  await page.route(`${f.slow.url}/votes`, async (route) => {
    castAt = Date.now();
    await held;
    await route.fallback();
  }, { times: 1 });
  let signedAt = 0;
  page.on("response", (r) => r.url().endsWith("/blind-sign") && (signedAt = Date.now()));

  await page.getByLabel("Ja").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await page.waitForFunction(() => document.getElementById("vote-status").textContent.includes("übermittelt"));
  assert.equal((await storedBallot(page, issue.id)).cast, false, "the signed ballot is kept before it is cast");
  release();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");

  const seen = await page.evaluate(() => window.seen);
  assert.ok(seen.texts.some((t) => t.includes("zufälligen Wartezeit von bis zu 3 Sekunden")), seen.texts.join("\n"));
  assert.equal(seen.bars, 1);
  assert.equal(await page.locator("progress").count(), 0);
  assert.ok(castAt - signedAt <= 3000 + 500, `cast ${castAt - signedAt} ms after the signature`);
  assert.equal((await storedBallot(page, issue.id)).cast, true);
  await page.reload();
  assert.deepEqual(await shownCounts(page), [1, 0]);
  assert.deepEqual(faults, []);
  await context.close();
});
