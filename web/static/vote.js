// The anonymous vote in the browser. The server signs a blinded value and
// never sees the vote digest; the ballot is cast without any cookie.
//
// Page contract: <form id="vote-form" data-issue-id data-cast-delay-ms
// data-can-vote> with radios named option_id, <p id="vote-status">, counts in
// .vote-count[data-option-id]. The ballot is kept in localStorage under
// "molvan-ballot-<issueId>" until the cast is answered (and afterwards with
// cast=true), so a lost answer or a closed tab costs no vote.
"use strict";

(() => {
  // ---- numbers and bytes ---------------------------------------------------

  const bytesToBig = (bytes) => {
    let hex = "";
    for (const b of bytes) hex += b.toString(16).padStart(2, "0");
    return hex === "" ? 0n : BigInt("0x" + hex);
  };

  // Unsigned big-endian bytes without leading zeros (0 is the empty string).
  const bigToBytes = (x) => {
    let hex = x === 0n ? "" : x.toString(16);
    if (hex.length % 2) hex = "0" + hex;
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
    return out;
  };

  const toBase64 = (bytes) => {
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
  };

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  const modPow = (base, exp, mod) => {
    let result = 1n;
    base %= mod;
    for (; exp > 0n; exp >>= 1n) {
      if (exp & 1n) result = (result * base) % mod;
      base = (base * base) % mod;
    }
    return result;
  };

  const gcd = (a, b) => {
    while (b) [a, b] = [b, a % b];
    return a;
  };

  const modInverse = (a, mod) => {
    let [r0, r1, t0, t1] = [mod, a % mod, 0n, 1n];
    while (r1) {
      const q = r0 / r1;
      [r0, r1] = [r1, r0 - q * r1];
      [t0, t1] = [t1, t0 - q * t1];
    }
    if (r0 !== 1n) throw new Error("not invertible");
    return t0 < 0n ? t0 + mod : t0;
  };

  const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

  // Uniform in [0, limit) by rejection: draw as many bits as limit has.
  const randomBelow = (limit) => {
    const bits = limit.toString(2).length;
    const mask = (1n << BigInt(bits)) - 1n;
    for (;;) {
      const x = bytesToBig(randomBytes(Math.ceil(bits / 8))) & mask;
      if (x < limit) return x;
    }
  };

  // ---- the vote digest -------------------------------------------------------

  // SHA-256 over issue id and option id as 64-bit big-endian (two's
  // complement), then the nonce: the message the server verifies.
  const voteDigest = async (issueId, optionId, nonce) => {
    const message = new Uint8Array(16 + nonce.length);
    const view = new DataView(message.buffer);
    view.setBigUint64(0, BigInt.asUintN(64, BigInt(issueId)));
    view.setBigUint64(8, BigInt.asUintN(64, BigInt(optionId)));
    message.set(nonce, 16);
    return new Uint8Array(await crypto.subtle.digest("SHA-256", message));
  };

  // ---- blind signatures ----------------------------------------------------

  const parseKey = (publicKey) => {
    if (!publicKey || typeof publicKey.n !== "string" || !/^[0-9a-f]+$/i.test(publicKey.n) ||
        !Number.isSafeInteger(publicKey.e) || publicKey.e < 3) {
      throw new Error("unusable public key");
    }
    return { n: BigInt("0x" + publicKey.n), e: BigInt(publicKey.e) };
  };

  // A random r with 1 < r < n, coprime to n; the blinded value is h·r^e mod n.
  const blind = (key, h) => {
    if (h >= key.n) throw new Error("digest not below modulus");
    for (;;) {
      const r = randomBelow(key.n);
      if (r > 1n && gcd(r, key.n) === 1n) return { blinded: (h * modPow(r, key.e, key.n)) % key.n, r };
    }
  };

  const unblind = (key, blindSignature, r) => (blindSignature * modInverse(r, key.n)) % key.n;

  const verify = (key, s, h) => s < key.n && modPow(s, key.e, key.n) === h;

  // ---- the stored ballot -----------------------------------------------------

  const storageKey = (issueId) => "molvan-ballot-" + issueId;

  const loadBallot = (issueId) => {
    try {
      const b = JSON.parse(localStorage.getItem(storageKey(issueId)));
      if (b && b.issue_id === issueId && Number.isSafeInteger(b.option_id) &&
          typeof b.nonce === "string" && typeof b.signature === "string") {
        return b;
      }
    } catch (_) {
      // unreadable entry: as if there were none
    }
    return null;
  };

  // Storage may be switched off or full: the vote then goes on unkept.
  const saveBallot = (ballot) => {
    try {
      localStorage.setItem(storageKey(ballot.issue_id), JSON.stringify(ballot));
    } catch (_) {
      // nothing to keep it in
    }
  };

  const dropBallot = (issueId) => {
    try {
      localStorage.removeItem(storageKey(issueId));
    } catch (_) {
      // nothing kept
    }
  };

  // ---- talking to the server -------------------------------------------------

  class Refused extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  const postJSON = async (url, body, credentials) => {
    const res = await fetch(url, {
      method: "POST",
      credentials,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    let data = null;
    try {
      data = await res.json();
    } catch (_) {
      // text error answers carry no JSON
    }
    return { status: res.status, ok: res.ok, data };
  };

  const errorText = (data) => (data && data.error && data.error.message) || "";

  const fetchKey = async (issueId) => {
    const res = await fetch(`/issues/${issueId}/pubkey`, { credentials: "same-origin" });
    if (!res.ok) throw new Refused(res.status, "public key");
    return parseKey((await res.json()).public_key);
  };

  const requestSignature = async (issueId, blinded) => {
    const res = await postJSON(`/issues/${issueId}/blind-sign`,
                               { blinded_vote: toBase64(bigToBytes(blinded)) }, "same-origin");
    if (!res.ok || !res.data || typeof res.data.signed !== "string") {
      throw new Refused(res.status, errorText(res.data));
    }
    return bytesToBig(fromBase64(res.data.signed));
  };

  // The ballot travels without cookies: nothing ties it to the session.
  const cast = (ballot) =>
    postJSON("/votes", {
      issue_id: ballot.issue_id,
      option_id: ballot.option_id,
      nonce: ballot.nonce,
      signature: ballot.signature,
    }, "omit");

  // ---- the page ----------------------------------------------------------------

  const texts = {
    chooseOption: "Bitte wählen Sie eine Option.",
    preparing: "Ihre Stimme wird vorbereitet und verschlüsselt …",
    waiting: (seconds) =>
      `Die Signatur liegt vor. Ihre Stimme wird nach einer zufälligen Wartezeit von bis zu ${seconds} ` +
      `${seconds === 1 ? "Sekunde" : "Sekunden"} ` +
      "abgegeben, damit der Zeitpunkt der Stimmabgabe nicht auf Sie hinweist. Bitte lassen Sie diese Seite geöffnet.",
    sending: "Ihre Stimme wird anonym übermittelt …",
    counted: "Ihre Stimme wurde anonym abgegeben und gezählt.",
    alreadyCounted: "Ihre Stimme ist gezählt.",
    recovering: "Eine gespeicherte, noch nicht bestätigte Stimme wird jetzt übermittelt …",
    kept: "Die Stimme konnte nicht übermittelt werden. Sie bleibt in diesem Browser gespeichert und wird " +
      "beim nächsten Besuch dieser Seite erneut gesendet.",
    twice: "Sie haben für diese Abstimmung bereits eine Signatur erhalten. Jedes Mitglied kann nur einmal abstimmen.",
    signIn: "Bitte melden Sie sich an, um abzustimmen.",
    activate: "Ihr Konto muss aktiviert sein, bevor Sie abstimmen können.",
    notPermitted: "Ihr Konto hat keine Berechtigung, an Abstimmungen teilzunehmen.",
    gone: "Diese Abstimmung gibt es nicht mehr.",
    badSignature: "Die Signatur des Servers ist ungültig. Die Stimme wurde nicht abgegeben.",
    rejected: "Die gespeicherte Stimme wurde vom Server abgelehnt.",
    failed: "Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.",
  };

  // For tests, and for pages that show a member's stored ballots.
  window.molvanVote = Object.freeze({ voteDigest, storageKey, loadBallot });

  const form = document.getElementById("vote-form");
  const status = document.getElementById("vote-status");
  if (!form) return;
  const issueId = Number(form.dataset.issueId);
  const maxDelayMs = Math.max(0, Number(form.dataset.castDelayMs) || 0);
  if (!Number.isSafeInteger(issueId) || issueId < 1) return;
  // data-can-vote="false": the server knows this member holds the signature.
  let canVote = form.dataset.canVote !== "false";

  const say = (text) => {
    if (status) status.textContent = text;
  };

  const lock = (locked) => {
    for (const el of form.elements) el.disabled = locked;
  };

  const bumpCount = (optionId) => {
    for (const el of document.querySelectorAll(".vote-count")) {
      if (el.dataset.optionId === String(optionId)) {
        el.textContent = String((parseInt(el.textContent, 10) || 0) + 1);
      }
    }
  };

  // Waits a uniformly random time up to maxDelayMs, showing how far it got.
  const castDelay = async () => {
    if (maxDelayMs === 0) return;
    const wait = Number(randomBelow(BigInt(maxDelayMs + 1)));
    say(texts.waiting(Math.ceil(maxDelayMs / 1000)));
    const bar = document.createElement("progress");
    bar.id = "vote-progress";
    bar.max = wait || 1;
    bar.value = 0;
    bar.setAttribute("aria-label", "Wartezeit bis zur Stimmabgabe");
    (status || form).after(bar);
    const start = performance.now();
    await new Promise((done) => {
      const tick = () => {
        const elapsed = performance.now() - start;
        bar.value = Math.min(elapsed, wait);
        if (elapsed >= wait) done();
        else setTimeout(tick, 100);
      };
      tick();
    });
    bar.remove();
  };

  // Casts a stored ballot and settles it: counted, already counted, or kept
  // for the next visit.
  const deliver = async (ballot) => {
    await castDelay();
    say(texts.sending);
    let res;
    try {
      res = await cast(ballot);
    } catch (_) {
      say(texts.kept);
      return false;
    }
    if (res.ok || res.status === 409) {
      // 409: this very signature was stored before; the answer had been lost.
      saveBallot({ ...ballot, cast: true });
      if (res.ok) bumpCount(ballot.option_id);
      say(res.ok ? texts.counted : texts.alreadyCounted);
      return true;
    }
    if (res.status === 404 || res.status === 422) {
      // The issue is gone or the ballot cannot verify: it can never count.
      dropBallot(ballot.issue_id);
      say(res.status === 404 ? texts.gone : texts.rejected);
      return true;
    }
    say(texts.kept);
    return false;
  };

  const refusal = (err) => {
    if (!(err instanceof Refused)) return texts.failed;
    switch (err.status) {
      case 401: return texts.signIn;
      case 403: return /activated/.test(err.message) ? texts.activate : texts.notPermitted;
      case 404: return texts.gone;
      case 409: return texts.twice;
      default: return texts.failed;
    }
  };

  const vote = async (optionId) => {
    say(texts.preparing);
    let ballot;
    try {
      const key = await fetchKey(issueId);
      const nonce = randomBytes(32);
      const h = bytesToBig(await voteDigest(issueId, optionId, nonce));
      const { blinded, r } = blind(key, h);
      const s = unblind(key, await requestSignature(issueId, blinded), r);
      canVote = false;
      if (!verify(key, s, h)) {
        // The one signature of this member is spent: nothing left to retry.
        say(texts.badSignature);
        return true;
      }
      ballot = { issue_id: issueId, option_id: optionId, nonce: toBase64(nonce),
                 signature: toBase64(bigToBytes(s)), cast: false };
    } catch (err) {
      say(refusal(err));
      if (!(err instanceof Refused && err.status === 409)) return false;
      canVote = false;
      return true;
    }
    saveBallot(ballot);
    return deliver(ballot);
  };

  // The form closes once the cast is settled and this member holds the
  // issue's signature; it stays open to retry a ballot kept unsent, and for
  // a member who may still vote.
  const settle = (done) => lock(done && !canVote);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const stored = loadBallot(issueId);
    if (stored && stored.cast && !canVote) {
      say(texts.alreadyCounted);
      return;
    }
    lock(true);
    if (stored && !stored.cast) {
      say(texts.recovering);
      settle(await deliver(stored));
      return;
    }
    const choice = form.querySelector('input[name="option_id"]:checked');
    const optionId = choice ? Number(choice.value) : NaN;
    if (!Number.isSafeInteger(optionId) || optionId < 1) {
      lock(false);
      say(texts.chooseOption);
      return;
    }
    settle(await vote(optionId));
  });

  // A ballot signed on an earlier visit whose cast was never answered. (One
  // stored as cast while the member may still vote is another member's who
  // used this browser: it closes nothing.)
  const pending = loadBallot(issueId);
  if (pending && !pending.cast) {
    lock(true);
    say(texts.recovering);
    deliver(pending).then(settle);
  } else if (pending && !canVote) {
    say(texts.alreadyCounted);
  }
})();
