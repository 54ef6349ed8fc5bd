// Fixtures of the browser tests: a scratch database, a running molvan, the
// system's Chromium driven by Playwright, the test SMTP server's mail, and a
// watch on every page for dialogs, console errors and foreign requests.
import { execFile, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { delimiter, join, resolve } from "node:path";
import { promisify } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const run = promisify(execFile);
export const repo = resolve(import.meta.dirname, "../..");

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the tests through scripts/test)`);
  return value;
};

export const freePort = () =>
  new Promise((done, fail) => {
    const srv = createServer();
    srv.on("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => done(port));
    });
  });

// ---- database --------------------------------------------------------------

let databases = 0;

// A database of its own on the test server, migrated, dropped by drop().
export async function scratchDatabase() {
  const admin = required("MOLVAN_TEST_PG_DSN");
  const name = `browser_${process.pid}_${databases++}`;
  const psql = (dsn, sql) => run("psql", [dsn, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql]);
  await psql(admin, `DROP DATABASE IF EXISTS ${name}`);
  await psql(admin, `CREATE DATABASE ${name}`);
  const dsn = `${admin} dbname=${name}`; // a later keyword overrides an earlier one
  await run(join(repo, "scripts/migrate"), [dsn, join(repo, "migrations/molvan")]);
  return {
    dsn,
    query: async (sql) => (await psql(dsn, sql)).stdout.trim(),
    drop: () => psql(admin, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`),
  };
}

// ---- the server ------------------------------------------------------------

export const smtpSettings = () => ({
  args: ["-smtp-host", required("MOLVAN_TEST_SMTP_HOST"), "-smtp-port", required("MOLVAN_TEST_SMTP_PORT"),
         "-smtp-username", required("MOLVAN_TEST_SMTP_USERNAME"),
         "-smtp-password", required("MOLVAN_TEST_SMTP_PASSWORD")],
  env: { SSL_CERT_FILE: required("MOLVAN_TEST_SMTP_CA_FILE") },
});

// molvan on a free loopback port, run from the repository so that it finds
// web/html and web/static; `args` come after the defaults and override them.
export async function startServer(dsn, { args = [], env = {} } = {}) {
  const bin = join(process.env.MOLVAN_BIN_DIR || join(repo, "build/test/bin"), "molvan");
  const port = await freePort();
  // The vote watcher polls at start: it meets the stand-in's empty lists,
  // never the real service.
  const standin = process.env.MOLVAN_TEST_PARLIAMENT_URL;
  const parliament = standin ? `${standin}/k/quiet` : "http://127.0.0.1:9";
  const child = spawn(bin, ["-port", String(port), "-db-dsn", dsn, "-env", "development",
                            "-limiter-enabled=false", "-parlament-url", parliament,
                            "-vote-cast-delay", "0s", ...args], {
    cwd: repo,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((done) => child.on("exit", done));
  const url = `http://127.0.0.1:${port}`;
  const until = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`molvan exited early:\n${log}`);
    try {
      if ((await fetch(url + "/v1/healthcheck")).ok) break;
    } catch (_) {
      // not listening yet
    }
    if (Date.now() > until) throw new Error(`molvan did not start:\n${log}`);
    await sleep(50);
  }
  return {
    url,
    log: () => log,
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// ---- the browser -----------------------------------------------------------

// The Chromium named by MOLVAN_CHROMIUM, else the first on PATH. Missing is a
// failure: a browser test that cannot run has not passed.
export function chromiumPath() {
  const named = process.env.MOLVAN_CHROMIUM;
  if (named) return named;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error("no Chromium found: install the chromium package (scripts/install-deps) or set MOLVAN_CHROMIUM");
}

export const launchBrowser = () =>
  chromium.launch({
    executablePath: chromiumPath(),
    // The test machines have no network beyond loopback: keep Chromium from
    // calling home.
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-quic", "--no-first-run", "--disable-gpu"],
  });

// Records what no page of ours may do: open a dialog, log a console error,
// throw, or ask another host for anything. `allow` lists the failures a test
// provokes on purpose (matched against the recorded line).
export function watch(page, origin, { allow = [] } = {}) {
  const faults = [];
  Object.defineProperty(faults, "push", {
    value: (...lines) => Array.prototype.push.apply(faults, lines.filter((l) => !allow.some((a) => a.test(l)))),
  });
  page.on("dialog", (d) => {
    faults.push(`dialog: ${d.type()} ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on("console", (m) => {
    if (m.type() === "error") faults.push(`console error: ${m.text()} (${m.location().url})`);
  });
  page.on("pageerror", (e) => faults.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && u !== origin && !u.startsWith("data:") && u !== "about:blank") {
      faults.push(`foreign request: ${u}`);
    }
  });
  return faults;
}

// ---- one file's fixtures -------------------------------------------------------

// Registers before/after hooks for a scratch database, one molvan on it per
// entry of `servers` (name → startServer options) and a browser; the returned
// object holds them by name, and `db` and `browser`, once the hooks ran.
export function fixtures(servers = { server: {} }) {
  const f = {};
  before(async () => {
    f.db = await scratchDatabase();
    for (const [name, options] of Object.entries(servers)) f[name] = await startServer(f.db.dsn, options);
    f.browser = await launchBrowser();
  });
  after(async () => {
    await f.browser?.close();
    for (const name of Object.keys(servers)) await f[name]?.stop();
    await f.db?.drop();
  });
  return f;
}

// ---- mail ------------------------------------------------------------------

// The mail the test SMTP server stored for `to` (with that subject when one is
// given), as its JSON record.
export async function awaitMail(to, { subject, timeoutMs = 20_000 } = {}) {
  const dir = join(required("MOLVAN_TEST_SMTP_MAILDIR"), "new");
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    for (const name of existsSync(dir) ? readdirSync(dir) : []) {
      if (!name.endsWith(".json")) continue;
      let mail;
      try {
        mail = JSON.parse(readFileSync(join(dir, name), "utf8"));
      } catch (_) {
        continue; // still being written
      }
      if (mail.rcpt_tos?.includes(to) && (subject === undefined || mail.headers.Subject === subject)) return mail;
    }
    await sleep(100);
  }
  throw new Error(`no mail${subject === undefined ? "" : ` "${subject}"`} for ${to} within ${timeoutMs} ms`);
}

export const mailText = (mail, type = "text/plain") =>
  mail.parts.find((p) => p.content_type === type)?.text ?? "";

// ---- the JSON API, for setting the scene -----------------------------------

export async function api(server, method, path, { token, body } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(server.url + path, { method, headers, body: body && JSON.stringify(body) });
  const text = await res.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (_) {
    // plain text answers
  }
  return { status: res.status, data, text };
}

let members = 0;
export const uniqueEmail = (tag) => `${tag}-${process.pid}-${members++}@example.org`;

// A member registered through the API (activated and admin in development)
// with its bearer token.
export async function apiMember(server) {
  const email = uniqueEmail("api");
  const res = await api(server, "POST", "/v1/users", {
    body: { provider_id: 1, username: email, email, password: "pa55word-long", name: "Erika Muster",
            phone_number: "+43 1 234", country: "AT", date_of_birth: "1990-04-01T00:00:00Z",
            address: "Ring 1, Wien" },
  });
  if (res.status !== 201) throw new Error(`register: ${res.status} ${res.text}`);
  return { id: res.data.user.id, token: res.data.authentication_token.token, email };
}

export async function apiIssue(server, token, { title = "Abstimmung", description = "Worum es geht",
                                                options = ["Ja", "Nein", "Enthaltung"] } = {}) {
  const now = Date.now();
  const res = await api(server, "POST", "/v1/issues", {
    token,
    body: { title, description, options, start_time: new Date(now - 3600_000).toISOString(),
            end_time: new Date(now + 86400_000).toISOString() },
  });
  if (res.status !== 201) throw new Error(`create issue: ${res.status} ${res.text}`);
  return { ...res.data.issue, options: res.data.options };
}

// ---- the pages ---------------------------------------------------------------

// Signs in through the home page's development login; lands on /issues.
export async function devLogin(page, server) {
  await page.goto(server.url + "/");
  await page.getByRole("button", { name: "Als Testmitglied anmelden" }).click();
  await page.waitForURL(server.url + "/issues");
}

const isoDay = (d) => d.toISOString().slice(0, 10);
const isoClock = (d) => d.toISOString().slice(11, 16);

// Creates an issue through the form of /issues; returns its id and option ids
// by label, read off the issue page it lands on.
export async function createIssue(page, server, { title, description, options }) {
  await page.goto(server.url + "/issues");
  const start = new Date(Date.now() - 3600_000);
  const end = new Date(Date.now() + 7 * 86400_000);
  await page.getByLabel("Titel").fill(title);
  await page.getByLabel("Beschreibung").fill(description);
  await page.locator("#issue-start-date").fill(isoDay(start));
  await page.locator("#issue-start-clock").fill(isoClock(start));
  await page.locator("#issue-end-date").fill(isoDay(end));
  await page.locator("#issue-end-clock").fill(isoClock(end));
  for (const [i, label] of options.entries()) await page.getByLabel(`Möglichkeit ${i + 1}`).fill(label);
  await page.getByRole("button", { name: "Abstimmung anlegen" }).click();
  await page.waitForURL(new RegExp(`^${server.url}/issues/\\d+$`));
  const id = Number(new URL(page.url()).pathname.split("/").pop());
  const optionIds = await page.locator('#vote-form input[name="option_id"]').evaluateAll((radios) =>
    radios.map((r) => [r.labels[0].textContent, Number(r.value)]));
  return { id, options: new Map(optionIds) };
}

// The counts the issue page shows, in option order.
export const shownCounts = (page) =>
  page.locator(".vote-count").evaluateAll((els) => els.map((e) => Number(e.textContent)));

export const status = (page, text) => page.locator("#vote-status", { hasText: text }).waitFor();

// The ballot this browser keeps for the page's member and an issue, or null.
export const storedBallot = (page, issueId) =>
  page.evaluate((id) => {
    const member = document.querySelector('meta[name="molvan-ballot-key"]')?.content;
    return JSON.parse(localStorage.getItem(`molvan-ballot:${member}:${id}`));
  }, issueId);

// Every ballot kept in the browser's storage, whoever's, as [key, ballot].
export const keptBallots = (page) =>
  page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("molvan-ballot:"))
    .map((k) => [k, JSON.parse(localStorage.getItem(k))]));

// The server's vote counts of an issue, in option order.
export const countsOf = async (server, issueId, token) => {
  const res = await fetch(`${server.url}/v1/issues/${issueId}`, { headers: { Authorization: `Bearer ${token}` } });
  return (await res.json()).options.map((o) => o.vote_count);
};
