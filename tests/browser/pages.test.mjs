// Every page on a phone and at a desk: nothing scrolls sideways (long values
// wrap), tap targets are 44 px, the keyboard's focus ring stands out 3:1 from
// whatever lies behind it; browsers get German error pages where programs get
// plain text; a failed registration keeps what was typed; static files travel
// compressed and are kept for a year.
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, apiIssue, fixtures, uniqueEmail, watch } from "./support.mjs";

const standin = process.env.MOLVAN_TEST_PARLIAMENT_URL;
const f = fixtures({ server: { args: ["-parlament-url", `${standin}/k/pages-${process.pid}`] } });
const password = "pa55word-long";
const widths = [320, 390, 1280];

// Values without a place to break: a name, an address, a title.
const unbroken = (stem, n) => stem + "x".repeat(n);

// A member whose own data are long, signed in through the start page (in
// development every member is an activated admin).
async function longMember() {
  const email = unbroken(uniqueEmail("sehr.lang").split("@")[0] + ".", 50) + "@" + unbroken("mitglieder-", 50) + ".example.org";
  const res = await api(f.server, "POST", "/v1/users", {
    body: { provider_id: 1, username: uniqueEmail("lang"), email, password, name: unbroken("Maximiliane-", 60),
            phone_number: "+43 1 234 567 890 123 456", country: "AT", date_of_birth: "1990-04-01T00:00:00Z",
            address: unbroken("Hauptstraße-", 80) + " 1, 1010 Wien" },
  });
  assert.equal(res.status, 201, res.text);
  return { email, token: res.data.authentication_token.token };
}

async function signIn(page, email) {
  await page.goto(f.server.url + "/");
  await page.getByLabel("E-Mail-Adresse").fill(email);
  await page.getByLabel("Passwort").fill(password);
  await page.getByRole("button", { name: "Anmelden", exact: true }).click();
  await page.waitForURL(f.server.url + "/issues");
}

// Submits a form of the page after filling `fields` (label → value).
async function submit(page, fields, button) {
  for (const [label, value] of Object.entries(fields)) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByRole("button", { name: button, exact: true }).click();
  await page.waitForLoadState();
}

// The pages a visitor and a member see, each as [name, expected status,
// how to reach it]. Error pages and pages after a failed form are pages too.
function visitorPages(member) {
  const go = (path) => (page) => page.goto(f.server.url + path);
  return [
    ["start", 200, go("/")],
    ["sign-in failed", 422, async (page) => {
      await go("/")(page);
      await submit(page, { "E-Mail-Adresse": unbroken("niemand", 60) + "@example.org", Passwort: "falsch-falsch" }, "Anmelden");
    }],
    ["register", 200, go("/register")],
    ["register failed", 422, async (page) => {
      await go("/register")(page);
      await submit(page, { Benutzername: unbroken("benutzer", 80), "E-Mail-Adresse": member.email,
                           Passwort: "lang-genug-7", Name: unbroken("Name", 80) }, "Registrieren");
    }],
    ["activation", 200, go("/users/activated?token=" + "A".repeat(26))],
    ["activation failed", 422, async (page) => {
      await go("/users/activated?token=" + "A".repeat(26))(page);
      await page.getByRole("button", { name: "Aktivieren" }).click();
      await page.waitForLoadState();
    }],
    ["password forgot", 200, go("/password/forgot")],
    ["password reset", 200, go("/password/reset?token=" + "B".repeat(26))],
    ["e-mail confirmation", 422, go("/users/email?token=" + "C".repeat(26))],
    ["unsubscribe", 200, go("/unsubscribe?token=" + "D".repeat(26))],
    ["parliament votes", 200, async (page) => {
      await go("/parlament")(page);
      await page.locator("#parl-rows h2").first().waitFor();
    }],
    ["parliament vote detail", 200, go("/parlament/XXVIII/I/251")],
    ["members of parliament", 200, go("/mps")],
    ["unknown path", 404, go("/nirgends/" + unbroken("pfad", 100))],
    ["unknown parliament item", 404, go("/parlament/XXVIII/I/99999")],
  ];
}

function memberPages(issueId) {
  const go = (path) => (page) => page.goto(f.server.url + path);
  return [
    ["issues", 200, go("/issues")],
    ["issue, whole fingerprint", 200, async (page) => {
      await go(`/issues/${issueId}`)(page);
      await page.locator("#ballot-box details summary").click();
    }],
    ["issue creation failed", 200, async (page) => {
      await go("/issues")(page);
      // Ends before it starts.
      await page.locator("#issue-start-date").fill("2030-01-02");
      await page.locator("#issue-end-date").fill("2030-01-01");
      await submit(page, { Titel: unbroken("Titel", 120), Beschreibung: unbroken("Text", 520), "Möglichkeit 1": "Ja",
                           "Möglichkeit 2": unbroken("Nein", 90) }, "Abstimmung anlegen");
    }],
    ["members", 200, go("/users")],
    ["profile", 200, go("/users/me")],
    ["unknown issue", 404, go("/issues/999999")],
    ["parliament votes", 200, async (page) => {
      await go("/parlament")(page);
      await page.locator("#parl-rows h2").first().waitFor();
    }],
  ];
}

// In the page: what scrolls sideways, and which tap targets are smaller
// than 44 × 44 px. Radios and checkboxes count by the row that selects them.
const layoutFaults = (page) =>
  page.evaluate(() => {
    const faults = [];
    const root = document.documentElement;
    if (root.scrollWidth !== window.innerWidth) {
      const wide = [...document.querySelectorAll("body *")].filter((e) =>
        e.getBoundingClientRect().right > window.innerWidth + 0.5 || e.scrollWidth > e.clientWidth + 1);
      faults.push(`scrollWidth ${root.scrollWidth} at ${window.innerWidth}: ${wide.slice(-3).map((e) => e.outerHTML.slice(0, 80)).join(" | ")}`);
    }
    const targets = new Set(document.querySelectorAll(".site-nav a, .skip-link, .back a, button, summary, .button"));
    for (const input of document.querySelectorAll("input[type=radio], input[type=checkbox]")) {
      targets.add(input.closest("label") ?? input);
    }
    for (const el of targets) {
      if (!el.checkVisibility()) continue;
      const { width, height } = el.getBoundingClientRect();
      if (width < 44 || height < 44) faults.push(`tap target ${Math.round(width)}×${Math.round(height)}: ${el.outerHTML.slice(0, 80)}`);
    }
    return faults;
  });

// In the page: the focused element's ring against what lies behind it on
// each side. The ring may have two bands (outline and a box-shadow in the
// gap); one of at least 2 px must reach 3:1 on every side.
const inspectFocus = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const rgba = (text) => {
      const n = text.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
      return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1];
    };
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (a, b) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    // The colour at a point, composed from the backgrounds stacked there.
    const behind = (x, y) => {
      const layers = [];
      for (const under of document.elementsFromPoint(x, y)) {
        if (el.contains(under)) continue;
        const c = rgba(getComputedStyle(under).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reverse().reduce((base, [r, g, b, a]) =>
        [r * a + base[0] * (1 - a), g * a + base[1] * (1 - a), b * a + base[2] * (1 - a)], [255, 255, 255]);
    };
    const style = getComputedStyle(el);
    const bands = [];
    if (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) {
      bands.push({ color: rgba(style.outlineColor), width: parseFloat(style.outlineWidth) });
    }
    const shadow = style.boxShadow.match(/rgba?\([^)]*\)\s+0px 0px 0px ([\d.]+)px/);
    if (shadow) bands.push({ color: rgba(shadow[0]), width: parseFloat(shadow[1]) });
    const what = `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.textContent || el.value || "").trim().slice(0, 30)}"`;
    const wide = bands.filter((b) => b.width >= 2);
    if (wide.length === 0) return { what, worst: 0, backdrop: "no ring" };
    const r = el.getBoundingClientRect();
    const out = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth) / 2;
    const sides = [[r.left - out, r.top + r.height / 2], [r.right + out, r.top + r.height / 2],
                   [r.left + r.width / 2, r.top - out], [r.left + r.width / 2, r.bottom + out]];
    let worst = Infinity, backdrop = "";
    for (const [x, y] of sides) {
      if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) continue;
      const bg = behind(x, y);
      const best = Math.max(...wide.map((b) => ratio(b.color, bg)));
      if (best < worst) [worst, backdrop] = [best, `rgb(${bg.map(Math.round).join(", ")})`];
    }
    return { what, worst, backdrop };
  });

// Tabs through the whole page, from wherever the focus is round to it
// again; every focused element's ring must reach 3:1.
async function ringFaults(page) {
  const faults = [];
  const seen = new Set();
  for (let i = 0, outside = 0; i < 150 && outside < 2; i++) {
    await page.keyboard.press("Tab");
    const focus = await inspectFocus(page);
    if (!focus) {
      outside++;
      continue;
    }
    if (seen.has(focus.what)) continue;
    seen.add(focus.what);
    if (focus.worst < 3) faults.push(`focus ring ${focus.worst.toFixed(2)}:1 on ${focus.backdrop}: ${focus.what}`);
  }
  return faults;
}

async function checkPages(context, pages, { ring }) {
  const page = await context.newPage();
  // Error pages and failed forms answer 4xx on purpose; the browser asks for
  // /favicon.ico on none of them, the layout names its icon.
  const faults = watch(page, f.server.url, { allow: [/status of (404|422)/] });
  const problems = [];
  for (const [name, want, open] of pages) {
    await open(page);
    const status = await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseStatus);
    if (status !== want) problems.push(`${name}: status ${status}, want ${want}`);
    problems.push(...(await layoutFaults(page)).map((p) => `${name}: ${p}`));
    if (ring) problems.push(...(await ringFaults(page)).map((p) => `${name}: ${p}`));
  }
  assert.deepEqual(faults, []);
  await page.close();
  return problems;
}

test("every page at 320, 390 and 1280 px: no sideways scroll, 44 px targets, a 3:1 focus ring", async () => {
  const member = await longMember();
  const issue = await apiIssue(f.server, member.token, {
    title: unbroken("Abstimmungstitel", 100),
    description: unbroken("Beschreibung", 400),
    options: ["Ja", unbroken("Nein", 120), "Enthaltung"],
  });
  const problems = [];
  for (const width of widths) {
    const viewport = { width, height: 800 };
    const visitor = await f.browser.newContext({ viewport });
    problems.push(...(await checkPages(visitor, visitorPages(member), { ring: width === 390 })).map((p) => `${width} px ${p}`));
    await visitor.close();

    const signedIn = await f.browser.newContext({ viewport });
    await signIn(await signedIn.newPage(), member.email);
    problems.push(...(await checkPages(signedIn, memberPages(issue.id), { ring: width === 390 })).map((p) => `${width} px ${p}`));
    await signedIn.close();
  }
  assert.deepEqual(problems, []);
});

test("a navigation to a missing page gets a German page in the layout, a program the plain text", async () => {
  for (const width of [390, 1280]) {
    const context = await f.browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, f.server.url, { allow: [/status of 404/] });
    for (const [path, plain] of [["/gibt-es-nicht", "404 page not found\n"], ["/parlament/XXVIII/I/99999", "Not Found\n"]]) {
      const answer = await page.goto(f.server.url + path);
      assert.equal(answer.status(), 404, path);
      assert.equal(await page.locator("html").getAttribute("lang"), "de");
      assert.equal(await page.locator("h1").textContent(), "Seite nicht gefunden");
      assert.equal(await page.locator("main a.button").getAttribute("href"), "/");
      assert.equal(await page.locator(".site-header").count(), 1);
      // The page's own script and curl ask for anything but HTML.
      const fromPage = await page.evaluate(async (p) => {
        const r = await fetch(p);
        return [r.status, r.headers.get("content-type"), await r.text()];
      }, path);
      assert.deepEqual(fromPage, [404, "text/plain; charset=utf-8", plain], path);
      const fromCurl = await fetch(f.server.url + path, { headers: { Accept: "*/*" } });
      assert.deepEqual([fromCurl.status, await fromCurl.text()], [404, plain], path);
    }
    assert.deepEqual(faults, []);
    await context.close();
  }
});

test("a failed registration keeps the user name and e-mail and marks the address", async () => {
  const taken = (await longMember()).email;
  // A browser that checks the address itself never sends a malformed one;
  // one that does not (or a form without the check) does.
  for (const [width, email, unchecked, sentence] of [
    [390, "keine-adresse", true, "Bitte geben Sie eine gültige E-Mail-Adresse an."],
    [1280, "keine-adresse", true, "Bitte geben Sie eine gültige E-Mail-Adresse an."],
    [390, taken, false, "Diese E-Mail-Adresse wird bereits verwendet."],
  ]) {
    const context = await f.browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, f.server.url, { allow: [/status of 422/] });
    await page.goto(f.server.url + "/register");
    if (unchecked) await page.locator("form[action='/register']").evaluate((form) => (form.noValidate = true));
    const username = uniqueEmail("wer").split("@")[0];
    await submit(page, { Benutzername: username, "E-Mail-Adresse": email, Passwort: "lang-genug-7", Name: "Erika Muster" },
                 "Registrieren");
    const field = page.getByLabel("E-Mail-Adresse");
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseStatus), 422);
    assert.equal(await page.getByLabel("Benutzername").inputValue(), username);
    assert.equal(await field.inputValue(), email);
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Erika Muster");
    assert.equal(await page.getByLabel("Passwort").inputValue(), "");
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    assert.equal(await page.getByLabel("Benutzername").getAttribute("aria-invalid"), null);
    const described = await field.getAttribute("aria-describedby");
    assert.match(await page.locator(`#${described}`).textContent(), new RegExp(`^${sentence}`), `at ${width} px`);
    assert.deepEqual(faults, []);
    await context.close();
  }
});

test("static files come compressed and are kept for a year", async () => {
  for (const width of [390, 1280]) {
    const context = await f.browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    const faults = watch(page, f.server.url);
    const answers = [];
    page.on("response", (r) => answers.push(r));
    await page.goto(f.server.url + "/");
    await page.waitForLoadState("networkidle");
    // The files the page names, each with its version.
    const named = await page.evaluate(() =>
      [...document.querySelectorAll("link[href^='/static/'], script[src^='/static/']")].map((e) => e.getAttribute("href") ?? e.getAttribute("src")));
    assert.ok(named.length >= 4, named.join(" "));
    for (const url of named) {
      assert.match(url, /\?v=[0-9a-f]{16}$/);
      const answer = answers.find((r) => r.url() === f.server.url + url);
      assert.ok(answer, url);
      const headers = await answer.allHeaders();
      assert.equal(headers["cache-control"], "public, max-age=31536000, immutable", url);
      // Below 256 bytes (the icon) compression would not pay.
      const size = Number((await fetch(f.server.url + url)).headers.get("content-length"));
      assert.equal(headers["content-encoding"], size >= 256 ? "gzip" : undefined, `${url}, ${size} bytes`);
    }
    // So is every file the scripts import.
    const loaded = answers.filter((r) => new URL(r.url()).pathname.startsWith("/static/"));
    assert.ok(loaded.some((r) => r.url().includes("/static/ballot-core.js?v=")), loaded.map((r) => r.url()).join(" "));
    for (const r of loaded) {
      assert.match(r.url(), /\?v=[0-9a-f]{16}$/);
      assert.equal((await r.allHeaders())["cache-control"], "public, max-age=31536000, immutable", r.url());
    }
    assert.deepEqual(faults, []);
    await context.close();
  }
});
