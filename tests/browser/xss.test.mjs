// Hostile titles, descriptions and option labels are shown as text on every
// page that shows them, inside attributes and form values too: no script
// runs, no dialog opens, nothing is logged as an error, no other host is asked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createIssue, devLogin, fixtures, shownCounts, status, watch } from "./support.mjs";

const f = fixtures();

const title = `"><script>alert("title")</script><img src="http://evil.example/t.png" onerror="alert(1)">'`;
const description = `</textarea><script>alert("d")</script><svg onload="alert(2)"></svg>
<a href="javascript:alert(3)">Link</a> <div hx-get="http://evil.example/x" hx-trigger="load">htmx</div> {{.}} &amp; ü`;
const options = [
  `<iframe src="http://evil.example/"></iframe>`,
  `' onmouseover='alert(4)' data-x='`,
  `<style>body{display:none}</style><b>fett</b>`,
];

// What the templates themselves put on every page: the two scripts by src.
const markupCensus = (page) =>
  page.evaluate(() => ({
    scripts: [...document.scripts].map((s) => new URL(s.src || "inline:", location.href).pathname),
    injected: document.querySelectorAll("img, svg, iframe, style, b, a[href^='javascript:'], [onerror], [onload], [onmouseover], [hx-get]").length,
  }));

test("hostile text renders as text and runs nothing", async () => {
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await devLogin(page, f.server);
  const issue = await createIssue(page, f.server, { title, description, options });
  // The policy that would stop an inline script, had one slipped through.
  const answer = await page.reload();
  assert.equal(
    answer.headers()["content-security-policy"],
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  );

  // The issue page: heading, window title, description, results, radios and
  // the edit form's values.
  assert.equal(await page.locator("h1").textContent(), title);
  assert.ok((await page.title()).startsWith(title));
  assert.equal(await page.locator(".issue__description").textContent(), description);
  assert.deepEqual(await page.locator(".results__label").allTextContents(), options);
  assert.deepEqual(await page.locator("#vote-form label").allTextContents(), options);
  assert.equal(await page.locator("#edit-title").inputValue(), title);
  assert.equal(await page.locator("#edit-description").inputValue(), description);
  assert.deepEqual(await markupCensus(page),
                   { scripts: ["/static/htmx.min.js", "/static/pending.js", "/static/times.js", "/static/htmx-errors.js", "/static/vote.js",
                               "/static/ballot.js"],
                     injected: 0 });
  for (const label of await page.locator("#vote-form label").all()) await label.hover();

  // The vote goes through with hostile labels around it.
  await page.locator("#vote-form input[type=radio]").nth(1).check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  assert.deepEqual(await shownCounts(page), [0, 1, 0]);

  // The list: link text and its title attribute.
  await page.goto(f.server.url + "/issues");
  const link = page.locator(`a[href="/issues/${issue.id}"]`);
  assert.equal(await link.textContent(), title);
  assert.equal(await link.getAttribute("title"), title);
  assert.deepEqual(await markupCensus(page), { scripts: ["/static/htmx.min.js", "/static/pending.js", "/static/times.js", "/static/htmx-errors.js"], injected: 0 });
  await link.hover();

  // Editing through htmx keeps it text as well.
  await link.click();
  await page.locator("#edit-title").fill(`${title}<script>alert("edit")</script>`);
  await page.getByRole("button", { name: "Änderungen speichern" }).click();
  await page.locator("h1", { hasText: 'alert("edit")' }).waitFor();
  assert.equal(await page.locator("h1").textContent(), `${title}<script>alert("edit")</script>`);
  assert.equal((await markupCensus(page)).injected, 0);

  assert.deepEqual(faults, []);
  await context.close();
});
