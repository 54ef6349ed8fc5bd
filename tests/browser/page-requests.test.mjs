// The issue page's own requests under the default web limiter: the page
// brings its key and box counts, so opening an issue and voting cost the
// page view, the blind signature and the cast, and members who open an issue
// after a pause and vote a little later never meet 429.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { apiIssue, apiMember, countsOf, devLogin, fixtures, status, watch } from "./support.mjs";

const f = fixtures({ server: { args: ["-limiter-enabled=true"] } });

test("three fresh members open an issue after 5 s and vote 2.5 s later: no 429, all counted", async () => {
  const admin = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token, { title: "Ohne Drossel", options: ["Ja", "Nein"] });
  for (const width of [390, 1280, 390]) {
    const context = await f.browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, f.server.url);
    const answers = [];
    page.on("response", (r) => answers.push([r.status(), new URL(r.url()).pathname]));
    await devLogin(page, f.server);
    await sleep(5000);
    const opened = answers.length;
    await page.goto(`${f.server.url}/issues/${issue.id}`);
    await sleep(2500);
    await page.getByLabel("Ja").check();
    await page.getByRole("button", { name: "Stimme abgeben" }).click();
    await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
    // The outcome is where the focus is, for a screen reader and the keyboard.
    assert.equal(await page.evaluate(() => document.activeElement.id), "vote-status", `at ${width} px`);
    assert.deepEqual(answers.filter(([s]) => s === 429), [], `at ${width} px`);
    // What reached the limiter from the issue page on: the page, the
    // signature and the cast (the static files are not counted).
    const limited = answers.slice(opened).map(([, path]) => path).filter((p) => !p.startsWith("/static/"));
    assert.deepEqual(limited, [`/issues/${issue.id}`, `/issues/${issue.id}/blind-sign`, "/votes"], `at ${width} px`);
    assert.deepEqual(faults, []);
    await context.close();
  }
  assert.deepEqual(await countsOf(f.server, issue.id, admin.token), [3, 0]);
});
