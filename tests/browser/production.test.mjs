// The way of a new member in production: register in the browser, read the
// welcome mail from the test SMTP server, activate with its token through the
// activation link, sign in with the password, vote.
import { test } from "node:test";
import assert from "node:assert/strict";
import { apiIssue, apiMember, awaitMail, fixtures, mailText, shownCounts, smtpSettings, status, uniqueEmail,
         watch } from "./support.mjs";

const smtp = smtpSettings();
const f = fixtures({
  production: { args: ["-env", "production", ...smtp.args], env: smtp.env },
  // Production has no development login: the issue comes from an
  // administrator of a development server on the same database.
  development: {},
});

test("register, activate from the mail, sign in, vote", async () => {
  const admin = await apiMember(f.development);
  const issue = await apiIssue(f.development, admin.token, { title: "Neues Parteiprogramm", options: ["Annehmen", "Ablehnen"] });
  const url = f.production.url;
  const email = uniqueEmail("neu");
  const password = "ein-langes-Passwort-7";

  const context = await f.browser.newContext();
  const page = await context.newPage();
  const faults = watch(page, url);
  await page.goto(url + "/");
  assert.equal(await page.getByRole("button", { name: "Als Testmitglied anmelden" }).count(), 0);
  await page.getByRole("link", { name: "Jetzt registrieren" }).click();
  await page.getByLabel("Benutzername").fill(email.split("@")[0]);
  await page.getByLabel("E-Mail-Adresse").fill(email);
  await page.getByLabel("Passwort").fill(password);
  await page.getByLabel("Name", { exact: true }).fill("Erika Muster");
  await page.getByLabel("Geburtsdatum").fill("1990-04-01");
  await page.getByLabel("Telefonnummer").fill("+43 1 234 567");
  await page.getByLabel("Adresse", { exact: true }).fill("Ring 1, 1010 Wien");
  await page.getByRole("button", { name: "Registrieren" }).click();
  await page.waitForURL(url + "/issues");

  // Signed in, not yet activated: no ballot for this member.
  await page.getByRole("link", { name: "Neues Parteiprogramm" }).click();
  await page.getByText("Ihr Konto ist noch nicht aktiviert").waitFor();
  assert.equal(await page.locator("#vote-form").count(), 0);

  const mail = await awaitMail(email);
  const token = /\b[A-Z2-7]{26}\b/.exec(mailText(mail))?.[0];
  assert.ok(token, mailText(mail));
  await page.goto(`${url}/users/activated?token=${token}`);
  assert.equal(await page.getByLabel("Aktivierungscode", { exact: true }).inputValue(), token);
  await page.getByRole("button", { name: "Aktivieren" }).click();
  await page.waitForURL(url + "/issues");

  await page.getByRole("button", { name: "Abmelden" }).click();
  await page.waitForURL(url + "/");
  await page.getByLabel("E-Mail-Adresse").fill(email);
  await page.getByLabel("Passwort").fill(password);
  await page.getByRole("button", { name: "Anmelden", exact: true }).click();
  await page.waitForURL(url + "/issues");

  await page.getByRole("link", { name: "Neues Parteiprogramm" }).click();
  await page.getByLabel("Ablehnen").check();
  await page.getByRole("button", { name: "Stimme abgeben" }).click();
  await status(page, "Ihre Stimme wurde anonym abgegeben und gezählt.");
  await page.reload();
  assert.deepEqual(await shownCounts(page), [0, 1]);
  assert.deepEqual(faults, []);
  await context.close();
});
