// An htmx request that meets an error shows the server's German notice
// instead of nothing: a load in the place it would have filled, an action in
// the page's error region, with its control and what was typed left as they
// were. The server's Parliament is unreachable here, so its rows fail.
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, apiIssue, apiMember, devLogin, fixtures, watch } from "./support.mjs";

const f = fixtures({ server: { args: ["-parlament-url", "http://127.0.0.1:9"] } });

// Each case: what it provokes, how, where the notice must appear, its words.
const cases = [
  ["the vote list's rows (500)", async (page) => {
    await page.goto(f.server.url + "/parlament");
    return { shown: page.locator("#parl-rows"), words: "Ein Fehler ist aufgetreten" };
  }],
  ["deleting an issue deleted meanwhile (404)", async (page) => {
    await openIssue(page, { deleted: true });
    await page.locator("summary", { hasText: "Abstimmung löschen" }).click();
    await page.getByRole("button", { name: "Ja, endgültig löschen" }).click();
    return { shown: page.locator("#page-error"), words: "Seite nicht gefunden" };
  }],
  ["saving a title that holds a NUL (400)", async (page) => {
    await openIssue(page);
    await page.locator("#edit-title").evaluate((input) => { input.value = "Titel\u0000"; });
    await page.locator("#edit-description").fill("Was das Mitglied getippt hat");
    await page.getByRole("button", { name: "Änderungen speichern" }).click();
    return { shown: page.locator("#page-error"), words: "Ungültige Anfrage", typed: "Was das Mitglied getippt hat" };
  }],
];

// Opens a fresh issue's page; `deleted`: the issue is then deleted behind the
// page's back.
async function openIssue(page, { deleted = false } = {}) {
  const admin = await apiMember(f.server);
  const issue = await apiIssue(f.server, admin.token);
  await page.goto(`${f.server.url}/issues/${issue.id}`);
  if (deleted) assert.equal((await api(f.server, "DELETE", `/v1/issues/${issue.id}`, { token: admin.token })).status, 200);
}

test("an htmx request's error shows its German notice where the member looks", async () => {
  for (const [name, provoke] of cases) {
    const context = await f.browser.newContext({ viewport: { width: 390, height: 800 } });
    const page = await context.newPage();
    // The browser and htmx report the refused request themselves.
    const faults = watch(page, f.server.url, { allow: [/status of (400|404|500)/, /Response Status Error Code/] });
    await devLogin(page, f.server);
    const { shown, words, typed } = await provoke(page);
    const notice = shown.locator('.notice--error[role="alert"]');
    await notice.waitFor();
    assert.match(await notice.innerText(), new RegExp(`^${words}`), name);
    assert.equal(await page.locator("main .notice--error").count(), 1, name);
    if (typed) assert.equal(await page.locator("#edit-description").inputValue(), typed, name);
    assert.deepEqual(faults, [], name);
    await context.close();
  }
});
