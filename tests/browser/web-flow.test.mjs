// A member's way through the German pages: development login, a new issue,
// the anonymous vote, a second vote refused, editing and deleting through
// htmx, logout.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createIssue, devLogin, fixtures, shownCounts, status, watch } from "./support.mjs";

const f = fixtures();

test("development login, issue, vote, second vote refused, edit, delete, logout", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  // The deleted issue's page answers 404 at the end, on purpose, as plain
  // text: with no page to name an icon the browser asks for /favicon.ico.
  const faults = watch(page, f.server.url, { allow: [/status of 404 .*\/(issues\/\d+|favicon\.ico)\)$/] });
  await devLogin(page, f.server);

  const issue = await createIssue(page, f.server, {
    title: "Mitgliederbeitrag 2027",
    description: "Soll der Beitrag steigen?",
    options: ["Ja", "Nein", "Enthaltung"],
  });
  assert.equal(await page.locator("h1").textContent(), "Mitgliederbeitrag 2027");
  assert.deepEqual([...issue.options.keys()], ["Ja", "Nein", "Enthaltung"]);
  assert.deepEqual(await shownCounts(page), [0, 0, 0]);

  // The same member on a second device, with the page open before voting:
  // its own browser storage knows nothing of the first ballot.
  const device = await f.browser.newContext();
  await device.addCookies(await context.cookies());
  const other = await device.newPage();
  const otherFaults = watch(other, f.server.url, { allow: [/status of 409 .*\/blind-sign\)$/] });
  await other.goto(`${f.server.url}/issues/${issue.id}`);

  const cookies = {};
  const headersRead = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === "POST") headersRead.push(r.allHeaders().then((h) => (cookies[path] = h.cookie ?? null)));
  });
  await page.getByLabel("Nein").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  assert.deepEqual(await shownCounts(page), [0, 1, 0]);
  // The member asks for the signature; the ballot travels without cookies.
  await Promise.all(headersRead);
  assert.match(cookies[`/issues/${issue.id}/blind-sign`], /session=/);
  assert.equal(cookies["/votes"], null);

  // The server's count, and the form closed for this member.
  await page.reload();
  assert.deepEqual(await shownCounts(page), [0, 1, 0]);
  await status(page, "Ihre Stimme ist gezählt.");
  assert.ok(await page.getByRole("button", { name: "Stimme abgeben" }).isDisabled());

  await other.getByLabel("Ja").check();
  await other.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(other, "Sie haben für diese Abstimmung bereits eine Signatur erhalten. Jedes Mitglied kann nur einmal abstimmen.");
  await other.reload();
  assert.deepEqual(await shownCounts(other), [0, 1, 0]);
  // This browser holds no ballot of the member: the page says where it is.
  await status(other, "Er wurde in einem anderen Browser erstellt");
  await device.close();

  // Editing is an htmx PATCH answered with HX-Redirect to the issue again.
  await page.getByLabel("Titel").fill("Mitgliederbeitrag 2027 (geändert)");
  const [patch] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "PATCH"),
    page.getByRole("button", { name: "Änderungen speichern" }).click(),
  ]);
  assert.equal(patch.request().headers()["hx-request"], "true");
  assert.equal(patch.headers()["hx-redirect"], `/issues/${issue.id}`);
  await page.locator("h1", { hasText: "(geändert)" }).waitFor();
  assert.equal(await page.locator("h1").textContent(), "Mitgliederbeitrag 2027 (geändert)");
  assert.equal(await page.locator(".issue__description").textContent(), "Soll der Beitrag steigen?");

  // Deleting is an htmx DELETE that leads back to the list.
  await page.getByText("Abstimmung löschen …").click();
  const [del] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "DELETE"),
    page.getByRole("button", { name: "Ja, endgültig löschen" }).click(),
  ]);
  assert.equal(del.headers()["hx-redirect"], "/issues");
  await page.waitForURL(f.server.url + "/issues");
  assert.equal(await page.getByText("Mitgliederbeitrag 2027").count(), 0);
  assert.equal((await page.goto(`${f.server.url}/issues/${issue.id}`)).status(), 404);

  await page.goto(f.server.url + "/issues");
  await page.getByRole("button", { name: "Abmelden" }).click();
  await page.waitForURL(f.server.url + "/");
  assert.deepEqual(await context.cookies(), []);
  await page.goto(f.server.url + "/issues");
  assert.equal(page.url(), f.server.url + "/?next=%2Fissues");

  assert.deepEqual([...faults, ...otherFaults], []);
  await context.close();
});
