// The voting period on the pages: the list's badges, the vote form replaced
// outside the period with -enforce-voting-period and a warning without it,
// and times in the reader's zone (Europe/Vienna without scripts, UTC in the
// title).
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, apiMember, devLogin, fixtures, watch } from "./support.mjs";

const f = fixtures({ server: {}, enforcing: { args: ["-enforce-voting-period"] },
                     hiding: { args: ["-hide-results-until-end"] } });

const hour = 3600_000;
const periods = {
  ended: ["2026-06-01T08:00:00Z", "2026-06-30T22:00:00Z"],
  upcoming: ["2028-01-01T12:00:00Z", "2028-02-01T12:00:00Z"],
  running: [new Date(Date.now() - hour).toISOString(), "2030-07-01T10:00:00Z"],
};

async function issues(server) {
  const admin = await apiMember(server);
  const made = {};
  for (const [phase, [start, end]] of Object.entries(periods)) {
    const res = await api(server, "POST", "/v1/issues", {
      token: admin.token,
      body: { title: `Zeitraum ${phase}`, description: "Wann?", options: ["Ja", "Nein"], start_time: start, end_time: end },
    });
    assert.equal(res.status, 201, res.text);
    made[phase] = res.data.issue.id;
  }
  return made;
}

test("list badges and the issue page outside the period, with and without the setting", async () => {
  for (const [server, enforced, width] of [[f.enforcing, true, 390], [f.enforcing, true, 1280], [f.server, false, 1280]]) {
    const ids = await issues(server);
    const context = await f.browser.newContext({ timezoneId: "Europe/Vienna", viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, server.url);
    await devLogin(page, server);
    const badge = async (phase) =>
      (await page.locator(`.issue-list__item:has(a[href="/issues/${ids[phase]}"]) .badge--phase`).textContent()).trim();
    assert.equal(await badge("ended"), "Beendet");
    assert.equal(await badge("upcoming"), "Beginnt am 01.01.2028, 13:00 Uhr");
    assert.equal(await badge("running"), "Läuft bis 01.07.2030, 12:00 Uhr");

    for (const [phase, sentence] of [["ended", "Beendet"], ["upcoming", "Beginnt am 01.01.2028, 13:00 Uhr"]]) {
      await page.goto(`${server.url}/issues/${ids[phase]}`);
      const button = page.getByRole("button", { name: "Stimme abgeben" });
      if (enforced) {
        assert.match(await page.locator("#vote-closed").textContent(), new RegExp(`^${sentence}`));
        assert.equal(await button.count(), 0);
      } else {
        assert.match(await page.locator("#vote-period-warning").textContent(), new RegExp(`^${sentence}.*gezählt\\.$`));
        assert.equal(await button.count(), 1);
      }
    }
    await page.goto(`${server.url}/issues/${ids.running}`);
    assert.equal(await page.locator("#vote-closed, #vote-period-warning").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Stimme abgeben" }).count(), 1);
    assert.deepEqual(faults, []);
    await context.close();
  }
});

test("with -hide-results-until-end the page shows no counts and no box check until the end", async () => {
  const ids = await issues(f.hiding);
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.hiding.url);
  await devLogin(page, f.hiding);
  for (const [phase, hidden] of [["running", true], ["ended", false]]) {
    await page.goto(`${f.hiding.url}/issues/${ids[phase]}`);
    assert.equal(await page.locator("#results-hidden").count(), hidden ? 1 : 0, phase);
    assert.equal(await page.locator(".vote-count").count(), hidden ? 0 : 2, phase);
    assert.equal(await page.locator("#ballot-box-cast").textContent(), hidden ? "bis zum Ende verborgen" : "0");
  }
  assert.deepEqual(faults, []);
  await context.close();
});

test("times in the reader's zone, Vienna's without scripts, UTC in the title", async () => {
  const ids = await issues(f.server);
  for (const [options, shown] of [
    [{ timezoneId: "America/New_York" }, "01.01.2028, 07:00 Uhr"],
    [{ timezoneId: "Asia/Tokyo" }, "01.01.2028, 21:00 Uhr"],
    [{ timezoneId: "America/New_York", javaScriptEnabled: false }, "01.01.2028, 13:00 Uhr"],
  ]) {
    const context = await f.browser.newContext(options);
    const page = await context.newPage();
    await devLogin(page, f.server);
    await page.goto(`${f.server.url}/issues/${ids.upcoming}`);
    const start = page.locator(".issue__period time").first();
    assert.equal(await start.textContent(), shown, JSON.stringify(options));
    assert.equal(await start.getAttribute("title"), "01.01.2028, 12:00 UTC");
    assert.equal(await start.getAttribute("datetime"), "2028-01-01T12:00:00Z");
    await context.close();
  }
});

test("on a phone the whole option row selects, rows are 44 px, nothing scrolls sideways", async () => {
  const admin = await apiMember(f.server);
  const res = await api(f.server, "POST", "/v1/issues", {
    token: admin.token,
    body: { title: "Ein sehr langer Titel ".repeat(4), description: "x".repeat(300), options: ["Ja", "Nein", "Enthaltung"],
            start_time: periods.running[0], end_time: periods.running[1] },
  });
  for (const width of [320, 390, 1280]) {
    const context = await f.browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, f.server.url);
    await devLogin(page, f.server);
    await page.goto(`${f.server.url}/issues/${res.data.issue.id}`);
    await page.locator("#ballot-box details summary").click(); // the whole fingerprint shown
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
    for (const row of await page.locator("#vote-form label.choice").all()) {
      await row.scrollIntoViewIfNeeded();
      const box = await row.boundingBox();
      assert.ok(box.height >= 44, `row ${box.height} px at ${width}`);
      await page.mouse.click(box.x + box.width - 2, box.y + box.height / 2);
      assert.ok(await row.locator("input").isChecked(), `right edge at ${width}`);
    }
    assert.deepEqual(faults, []);
    await context.close();
  }
});

test("a period with a start or an end left unset says so, on the list and the issue page", async () => {
  const admin = await apiMember(f.server);
  const cases = [
    [{ end_time: "2030-07-01T10:00:00Z" }, /^bis 01\.07\.2030, 12:00 Uhr/],
    [{ start_time: "2028-01-01T12:00:00Z" }, /^ab 01\.01\.2028, 13:00 Uhr/],
    [{}, /^Zeitraum nicht festgelegt/],
  ];
  const context = await f.browser.newContext({ timezoneId: "Europe/Vienna" });
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await devLogin(page, f.server);
  for (const [times, shown] of cases) {
    const res = await api(f.server, "POST", "/v1/issues", {
      token: admin.token,
      body: { title: "Offen", description: "Wann?", options: ["Ja", "Nein"], ...times },
    });
    assert.equal(res.status, 201, res.text);
    const id = res.data.issue.id;
    await page.goto(`${f.server.url}/issues`);
    const meta = page.locator(`.issue-list__item:has(a[href="/issues/${id}"]) .issue-list__meta`);
    assert.match((await meta.textContent()).trim(), shown, JSON.stringify(times));
    await page.goto(`${f.server.url}/issues/${id}`);
    assert.match(await page.locator(".issue__period").textContent(), shown, JSON.stringify(times));
  }
  assert.deepEqual(faults, []);
  await context.close();
});
