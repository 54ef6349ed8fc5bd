// The ballot's life in the browser: kept from signature to cast, sent again
// until it arrives, cast at a random moment by whichever page of the
// platform is open then (also after its tab was closed), at once on "Jetzt
// abgeben", never in another member's way, and never followed by a request
// that carries the session.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";
import {
  apiMember, countsOf, createIssue, devLogin, fixtures, keptBallots, repo, shownCounts, status, storedBallot, watch,
} from "./support.mjs";

// `slow` waits up to 3 s before a cast, `hour` up to an hour; all share the
// database.
const f = fixtures({ server: {}, slow: { args: ["-vote-cast-delay", "3s"] },
                     hour: { args: ["-vote-cast-delay", "1h"] } });

const vote = async (page, label) => {
  await page.getByLabel(label).check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
};

// The ways a cast can go unanswered: blocked before it reached the server,
// or stored there with the answer lost on the way back (the ballot sent again
// then meets 409: already counted), each retried by the page; or blocked
// until the member reloads, when the reloaded page casts it.
for (const [name, lose, untilReload, done] of [
  ["blocked cast", (route) => route.abort(), false, "Ihre Stimme wurde anonym abgegeben und gezählt."],
  ["lost answer", async (route) => {
    await route.fetch();
    await route.abort();
  }, false, "Ihre Stimme ist gezählt."],
  ["cast blocked until a reload", (route) => route.abort(), true, "Ihre Stimme wurde anonym abgegeben und gezählt."],
]) {
  test(`a ${name} is sent again and counted once`, async () => {
    const context = await f.browser.newContext();
    const page = await context.newPage();
    const faults = watch(page, f.server.url, { allow: [/net::ERR_FAILED .*\/votes\)$/, /status of 409 .*\/votes\)$/] });
    await devLogin(page, f.server);
    const issue = await createIssue(page, f.server, {
      title: `Parteitag im Herbst (${name})`,
      description: "Wo soll er stattfinden?",
      options: ["Graz", "Linz", "Innsbruck"],
    });
    await page.route(`${f.server.url}/votes`, lose, untilReload ? {} : { times: 1 });
    await vote(page, "Linz");
    await status(page, "bleibt in diesem Browser gespeichert");
    const stored = await storedBallot(page, issue.id);
    assert.equal(stored.option_id, issue.options.get("Linz"));
    if (untilReload) {
      assert.equal(stored.state, "pending");
      await page.unrouteAll();
      // Leaving while the ballot waits asks first; the member leaves.
      page.removeAllListeners("dialog");
      page.once("dialog", (d) => d.accept());
      await page.reload({ waitUntil: "commit" });
    }
    await status(page, done);
    assert.equal((await storedBallot(page, issue.id)).state, "cast");
    await page.reload();
    await status(page, "Ihre Stimme ist gezählt.");
    assert.deepEqual(await shownCounts(page), [0, 1, 0]);
    assert.deepEqual(faults, []);
    await context.close();
  });
}

test("a member who signs out leaves nothing of the ballot to the next member", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await devLogin(page, f.server);
  const issue = await createIssue(page, f.server, {
    title: "Gemeinsamer Rechner",
    description: "Zwei Mitglieder, ein Browser.",
    options: ["Ja", "Nein", "Enthaltung"],
  });
  await vote(page, "Ja");
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  assert.equal((await keptBallots(page)).length, 1);
  await page.getByRole("button", { name: "Abmelden" }).click();
  await page.waitForURL(f.server.url + "/");
  assert.deepEqual(await keptBallots(page), []);

  await devLogin(page, f.server);
  await page.goto(`${f.server.url}/issues/${issue.id}`);
  assert.equal(await page.locator("#vote-status").textContent(), "");
  assert.equal(await page.locator("#ballot-status").textContent(), "");
  assert.ok(await page.locator("#ballot-check-row").isHidden());
  assert.ok(await page.getByLabel("Ja").isEnabled());
  assert.deepEqual(await keptBallots(page), []);
  await vote(page, "Nein");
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
        for (const n of r.addedNodes) if (n.querySelector?.("progress")) window.seen.bars++;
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

  await vote(page, "Ja");
  await page.waitForFunction(() => document.getElementById("vote-status").textContent.includes("übermittelt"));
  assert.equal((await storedBallot(page, issue.id)).state, "pending", "the signed ballot is kept before it is cast");
  release();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");

  const seen = await page.evaluate(() => window.seen);
  assert.ok(seen.texts.some((t) => t.includes("zufälligen Wartezeit von bis zu 3 Sekunden")), seen.texts.join("\n"));
  assert.equal(seen.bars, 1);
  assert.equal(await page.locator("progress").count(), 0);
  assert.ok(castAt - signedAt <= 3000 + 500, `cast ${castAt - signedAt} ms after the signature`);
  assert.equal((await storedBallot(page, issue.id)).state, "cast");
  await page.reload();
  assert.deepEqual(await shownCounts(page), [1, 0]);
  assert.deepEqual(faults, []);
  await context.close();
});

test("a tab closed during the wait: a later page of the platform casts the ballot, once", async () => {
  const admin = await apiMember(f.hour);
  const context = await f.browser.newContext();
  const page = await context.newPage();
  await devLogin(page, f.hour);
  const issue = await createIssue(page, f.hour, {
    title: "Lange Wartezeit",
    description: "Die Stimme überlebt den Tab.",
    options: ["Ja", "Nein"],
  });
  await vote(page, "Nein");
  await status(page, "bis zu 60 Minuten");
  assert.equal((await storedBallot(page, issue.id)).state, "pending");

  // Leaving asks first; the ballot stays all the same.
  const asked = new Promise((done) => page.once("dialog", async (d) => {
    done(d.type());
    await d.accept();
  }));
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, "beforeunload");
  await sleep(1000);
  assert.deepEqual(await countsOf(f.hour, issue.id, admin.token), [0, 0]);

  // Later (past the longest wait), another page of the platform.
  const later = await context.newPage();
  const faults = watch(later, f.hour.url);
  await later.clock.setFixedTime(Date.now() + 2 * 3600_000);
  await later.goto(`${f.hour.url}/users/me`);
  for (let i = 0; i < 100 && (await countsOf(f.hour, issue.id, admin.token))[1] === 0; i++) await sleep(100);
  assert.deepEqual(await countsOf(f.hour, issue.id, admin.token), [0, 1]);
  assert.deepEqual((await keptBallots(later)).map(([, b]) => b.state), ["cast"]);
  await later.goto(`${f.hour.url}/issues`);
  await later.goto(`${f.hour.url}/issues/${issue.id}`);
  await status(later, "Ihre Stimme ist gezählt.");
  await sleep(500);
  assert.deepEqual(await countsOf(f.hour, issue.id, admin.token), [0, 1]);
  assert.deepEqual(faults, []);
  await context.close();
});

test("'Jetzt abgeben' casts at once; no request with the session follows the cast", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.hour.url);
  await devLogin(page, f.hour);
  const issue = await createIssue(page, f.hour, {
    title: "Sofort",
    description: "Nicht warten.",
    options: ["Ja", "Nein"],
  });
  await vote(page, "Ja");
  await status(page, "bis zu 60 Minuten");

  const sent = [];
  page.on("request", (r) => sent.push(r.allHeaders().then((h) => ({ url: r.url(), at: Date.now(), cookie: h.cookie }))));
  await page.getByRole("button", { name: "Jetzt abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "vote-status");
  assert.deepEqual(await shownCounts(page), [1, 0]);
  await page.locator("#ballot-status", { hasText: "Prüfen Sie Ihre Stimme später, frühestens nach" }).waitFor();
  assert.ok(await page.locator("#ballot-check-row").isHidden());
  await sleep(3000);
  const requests = await Promise.all(sent);
  const cast = requests.findIndex((r) => r.url === `${f.hour.url}/votes`);
  assert.ok(cast >= 0, JSON.stringify(requests));
  assert.deepEqual(requests.slice(cast).filter((r) => r.cookie !== undefined), []);
  assert.equal((await storedBallot(page, issue.id)).state, "cast");
  assert.deepEqual(faults, []);
  await context.close();
});

test("a cast delay beyond 24 hours is refused at start", async () => {
  const bin = join(process.env.MOLVAN_BIN_DIR || join(repo, "build/test/bin"), "molvan");
  for (const [delay, code] of [["24h", 0], ["24h1s", 2], ["-1s", 2]]) {
    const exit = await promisify(execFile)(bin, ["-vote-cast-delay", delay, "-version"]).then(() => 0, (e) => e.code);
    assert.equal(exit, code, delay);
  }
});
