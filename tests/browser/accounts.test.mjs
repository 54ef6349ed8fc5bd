// Members' own accounts in the browser, with the real mail: a forgotten
// password reset through the mailed link, a new address confirmed through
// its link, and the Parliament mails switched off on the profile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { apiMember, awaitMail, fixtures, mailText, smtpSettings, uniqueEmail, watch } from "./support.mjs";

const smtp = smtpSettings();
// Plain http: production would mark the session cookie Secure for https.
const publicURL = "http://members.zelkora.example";
const f = fixtures({
  server: { args: ["-env", "production", "-public-url", publicURL, ...smtp.args], env: smtp.env },
});
const password = "pa55word-long";

// The link's path and query on this server, checked to start with the public address.
function linkIn(mail, path) {
  const found = new RegExp(`${publicURL}${path}\\?token=([A-Z2-7]{26})`).exec(mailText(mail));
  assert.ok(found, mailText(mail));
  return `${f.server.url}${path}?token=${found[1]}`;
}

// An activated member and a fresh browser context on the start page.
async function onStartPage(tag) {
  const member = await apiMember(f.server);
  await f.db.query(`UPDATE users SET activated = true WHERE id = ${member.id}`);
  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, f.server.url);
  await page.goto(f.server.url + "/");
  return { member, context, page, faults, tag };
}

// The same, signed in there.
async function signedIn(tag) {
  const start = await onStartPage(tag);
  const { member, page } = start;
  await page.getByLabel("E-Mail-Adresse").fill(member.email);
  await page.getByLabel("Passwort").fill(password);
  await page.getByRole("button", { name: "Anmelden", exact: true }).click();
  await page.waitForURL(f.server.url + "/issues");
  return start;
}

test("forgot the password: mail, link, new password, signed in", async () => {
  const { member, context, page, faults } = await onStartPage();
  await page.getByRole("link", { name: "Passwort vergessen?" }).click();
  await page.waitForURL(f.server.url + "/password/forgot");
  await page.getByLabel("E-Mail-Adresse").fill(member.email);
  await page.getByRole("button", { name: "Link anfordern" }).click();
  const notice = await page.getByRole("status").textContent();
  assert.match(notice, /Falls zu dieser Adresse ein aktiviertes Konto gehört/);

  // An unknown address reads exactly the same.
  await page.goto(f.server.url + "/password/forgot");
  await page.getByLabel("E-Mail-Adresse").fill(uniqueEmail("niemand"));
  await page.getByRole("button", { name: "Link anfordern" }).click();
  assert.equal(await page.getByRole("status").textContent(), notice);

  const link = linkIn(await awaitMail(member.email, { subject: "Passwort zurücksetzen" }), "/password/reset");
  await page.goto(link);
  await page.getByLabel("Neues Passwort", { exact: true }).fill("ein-neues-Passwort-9");
  await page.getByLabel("Neues Passwort wiederholen").fill("ein-anderes-Passwort");
  await page.getByRole("button", { name: "Passwort speichern" }).click();
  await page.getByText("Die beiden Passwörter stimmen nicht überein.").waitFor();
  await page.getByLabel("Neues Passwort", { exact: true }).fill("ein-neues-Passwort-9");
  await page.getByLabel("Neues Passwort wiederholen").fill("ein-neues-Passwort-9");
  await page.getByRole("button", { name: "Passwort speichern" }).click();
  await page.waitForURL(f.server.url + "/users/me?done=password-reset");
  await page.getByText("Ihr neues Passwort gilt. Sie sind angemeldet.").waitFor();
  await page.getByRole("heading", { name: "Erika Muster" }).waitFor();

  // The link works once.
  await page.goto(link);
  await page.getByLabel("Neues Passwort", { exact: true }).fill("noch-ein-Passwort-1");
  await page.getByLabel("Neues Passwort wiederholen").fill("noch-ein-Passwort-1");
  await page.getByRole("button", { name: "Passwort speichern" }).click();
  await page.getByText("Der Link ist ungültig, abgelaufen oder wurde schon verwendet.").waitFor();
  assert.deepEqual(faults.filter((l) => !/status of 422/.test(l)), []);
  await context.close();
});

test("change the address on the profile and confirm it from the mail", async () => {
  const { member, context, page, faults } = await signedIn("move");
  const address = uniqueEmail("neu");
  await page.goto(f.server.url + "/users/me");
  const section = page.getByRole("region", { name: "E-Mail-Adresse ändern" });
  await section.getByLabel("Neue E-Mail-Adresse").fill(address);
  await section.getByLabel("Ihr Passwort").fill("falsches-passwort");
  await section.getByRole("button", { name: "Bestätigungslink senden" }).click();
  await section.getByText("Das Passwort ist falsch.").waitFor();
  await section.getByLabel("Neue E-Mail-Adresse").fill(address);
  await section.getByLabel("Ihr Passwort").fill(password);
  await section.getByRole("button", { name: "Bestätigungslink senden" }).click();
  await page.waitForURL(f.server.url + "/users/me?done=email");
  await page.getByText("Wir haben Ihnen einen Bestätigungslink an die neue Adresse geschickt.").waitFor();
  assert.ok(await page.getByText(member.email).isVisible(), "the old address until confirmed");

  await awaitMail(member.email, { subject: "Änderung Ihrer E-Mail-Adresse angefordert" });
  await page.goto(linkIn(await awaitMail(address, { subject: "Neue E-Mail-Adresse bestätigen" }), "/users/email"));
  await page.getByText("Ihre neue E-Mail-Adresse ist bestätigt.").waitFor();
  await page.getByRole("link", { name: "Zu Ihrem Profil" }).click();
  await page.getByText(address).waitFor();
  assert.deepEqual(faults.filter((l) => !/status of 422/.test(l)), []);
  await context.close();
});

test("switch off the Parliament mails", async () => {
  const { member, context, page, faults } = await signedIn("prefs");
  await page.goto(f.server.url + "/users/me");
  const box = page.getByLabel("E-Mails zu neuen Abstimmungen im Nationalrat");
  assert.equal(await box.isChecked(), true);
  await box.uncheck();
  await page.getByRole("region", { name: "Benachrichtigungen" }).getByRole("button", { name: "Speichern" }).click();
  await page.waitForURL(f.server.url + "/users/me?done=preferences");
  assert.equal(await page.getByLabel("E-Mails zu neuen Abstimmungen im Nationalrat").isChecked(), false);
  assert.equal(await f.db.query(`SELECT parliament_mails FROM users WHERE id = ${member.id}`), "f");

  // The data export is a download of the same account.
  const download = page.waitForEvent("download");
  await page.getByRole("link", { name: "Meine Daten herunterladen" }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), `molvan-${member.id}.json`);
  const data = JSON.parse(readFileSync(await file.path(), "utf8"));
  assert.equal(data.user.email, member.email);
  assert.deepEqual(data.preferences, { parliament_mails: false });
  assert.deepEqual(faults, []);
  await context.close();
});
