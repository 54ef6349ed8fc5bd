// The parliament pages in the browser: the vote list page loads its rows
// through htmx and leads to a document's detail; the member list renders.
// A visitor without a session sees them all.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, scratchDatabase, startServer, watch } from "./support.mjs";

let db, server, browser;
before(async () => {
  const standin = process.env.MOLVAN_TEST_PARLIAMENT_URL;
  assert.ok(standin, "MOLVAN_TEST_PARLIAMENT_URL is not set (run the tests through scripts/test)");
  db = await scratchDatabase();
  // The stand-in's saved answers, under a key of this file's own.
  server = await startServer(db.dsn, { args: ["-parlament-url", `${standin}/k/browser-${process.pid}`] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await db?.drop();
});

test("the vote list loads its rows and leads to a detail page", async () => {
  const page = await browser.newPage();
  const faults = watch(page, server.url);
  await page.goto(server.url + "/parlament");
  const rows = page.locator("#parl-rows");
  await rows.locator("h2", { hasText: "Regierungsvorlage" }).waitFor();
  assert.match(await rows.innerText(), /3 Abstimmungen in dritter Lesung/);
  assert.match(await rows.innerText(), /Bürgerinitiative/);
  await rows.locator('a[href="/parlament/XXVIII/I/251"]').click();
  await page.locator("h1", { hasText: "Wasserstraßengesetz" }).waitFor();
  assert.match(await page.locator("main").innerText(), /183 Mandate dafür, 0 dagegen/);
  assert.deepEqual(faults, []);
  await page.close();
});

test("the member list, every party in its colour, at 390 and 1280 px", async () => {
  for (const width of [390, 1280]) {
    const page = await browser.newPage({ viewport: { width, height: 800 } });
    const faults = watch(page, server.url);
    const response = await page.goto(server.url + "/mps");
    assert.equal(response.status(), 200);
    assert.match(await page.locator("main").innerText(), /18 Abgeordnete/);
    assert.equal(await page.locator("main section.card").count() > 0, true);
    // Every party in the list has a colour of its own, none the grey of an
    // unknown party.
    const dots = await page.locator("main tbody tr").evaluateAll((rows) => rows.map((row) =>
      [row.cells[1].textContent.trim(), row.cells[1].querySelector(".party-dot circle")?.getAttribute("fill") ?? "none"]));
    const colours = new Map(dots);
    assert.ok(colours.size >= 4, JSON.stringify(dots));
    for (const [party, fill] of dots) {
      assert.match(fill, /^#[0-9a-fA-F]{6}$/, party);
      assert.notEqual(fill.toLowerCase(), "#6b7280", party);
      assert.equal(fill, colours.get(party), party);
    }
    assert.equal(new Set(colours.values()).size, colours.size, JSON.stringify([...colours]));
    assert.deepEqual(faults, []);
    await page.close();
  }
});
