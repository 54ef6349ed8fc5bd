// "Is my vote counted?" on the issue page: shows the public ballot box's key
// fingerprint and counts, and looks the ballot this browser cast (kept by
// vote.js) up in the whole box, checking its signature against the issue key
// here in the browser. The box is read page by page to its end whatever is
// found, so the server cannot tell which ballot the browser looked for.
//
// Page contract: <section id="ballot-box" data-issue-id> holding
// #ballot-box-fingerprint, #ballot-box-issued, #ballot-box-cast,
// <p id="ballot-status"> and <button id="ballot-receipt"> inside
// <p id="ballot-receipt-row" hidden>.
// The ballot is read from localStorage "molvan-ballot-<issueId>":
// {"issue_id", "option_id", "nonce", "signature" (base64), "cast"}.
"use strict";

(() => {
  const section = document.getElementById("ballot-box");
  if (!section) return;
  const issueId = Number(section.dataset.issueId);
  const byId = (id) => document.getElementById(id);
  const statusLine = byId("ballot-status");
  const receiptButton = byId("ballot-receipt");

  const texts = {
    counted: (fp) => `Ihre Stimme ist gezählt: Ihr Stimmzettel liegt in der Urne, signiert mit dem Schlüssel ${fp}.`,
    pending: "Ihr Stimmzettel ist noch nicht abgegeben.",
    missing: "Ihr Stimmzettel liegt nicht in der Urne.",
    changed: "Ihr Stimmzettel liegt in der Urne, aber nicht für die Möglichkeit, die Sie gewählt haben.",
    unsigned: "Ihr Stimmzettel trägt keine gültige Signatur des Abstimmungsschlüssels.",
    wrongKey: "Der Schlüssel der Abstimmung passt nicht zum Fingerabdruck der Urne.",
    failed: "Die Urne konnte nicht gelesen werden.",
  };
  const say = (text, kind) => {
    statusLine.textContent = text;
    statusLine.className = kind === "error" ? "notice notice--error" : "notice";
  };

  // ---- bytes and numbers -----------------------------------------------------

  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const fromHex = (hex) => Uint8Array.from(hex.match(/../g) || [], (h) => parseInt(h, 16));
  const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const stripZeros = (bytes) => {
    let i = 0;
    while (i < bytes.length && bytes[i] === 0) i++;
    return bytes.subarray(i);
  };
  const toBig = (bytes) => (bytes.length ? BigInt("0x" + toHex(bytes)) : 0n);
  const modPow = (base, exp, mod) => {
    let result = 1n;
    base %= mod;
    for (; exp > 0n; exp >>= 1n) {
      if (exp & 1n) result = (result * base) % mod;
      base = (base * base) % mod;
    }
    return result;
  };
  const sha256 = async (bytes) => new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));

  // ---- the key's fingerprint: SHA-256 of its DER SubjectPublicKeyInfo ----------

  const derLength = (n) => {
    if (n < 0x80) return [n];
    const digits = [];
    for (; n > 0; n >>= 8) digits.unshift(n & 0xff);
    return [0x80 | digits.length, ...digits];
  };
  const der = (tag, body) => [tag, ...derLength(body.length), ...body];
  const derUnsigned = (bytes) => {
    const b = Array.from(stripZeros(bytes));
    return der(0x02, b.length === 0 || b[0] & 0x80 ? [0, ...b] : b);
  };
  const rsaEncryption = [0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00];
  const fingerprint = async (nHex, e) => {
    const eBytes = [];
    for (let v = BigInt(e); v > 0n; v >>= 8n) eBytes.unshift(Number(v & 0xffn));
    const rsaKey = der(0x30, [...derUnsigned(fromHex(nHex)), ...derUnsigned(Uint8Array.from(eBytes))]);
    const spki = der(0x30, [...rsaEncryption, ...der(0x03, [0, ...rsaKey])]);
    return toHex(await sha256(Uint8Array.from(spki)));
  };

  const voteDigest = (option, nonce) => {
    const message = new Uint8Array(16 + nonce.length);
    const view = new DataView(message.buffer);
    view.setBigUint64(0, BigInt.asUintN(64, BigInt(issueId)));
    view.setBigUint64(8, BigInt.asUintN(64, BigInt(option)));
    message.set(nonce, 16);
    return sha256(message);
  };

  // ---- the stored ballot and the box -----------------------------------------

  const storedBallot = () => {
    try {
      const b = JSON.parse(localStorage.getItem("molvan-ballot-" + issueId));
      if (b && b.issue_id === issueId && Number.isSafeInteger(b.option_id) &&
          typeof b.nonce === "string" && typeof b.signature === "string") {
        return b;
      }
    } catch (_) {
      // storage switched off or an unreadable entry: no ballot
    }
    return null;
  };

  // Leaving the page (signing out among others) ends the reads in flight:
  // their answers would belong to a session that is gone.
  const leaving = new AbortController();
  window.addEventListener("beforeunload", () => leaving.abort());
  window.addEventListener("pagehide", () => leaving.abort());

  const getJSON = async (path) => {
    const answer = await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" },
                                       signal: leaving.signal });
    if (!answer.ok) throw new Error(`${path}: ${answer.status}`);
    return answer.json();
  };

  // Every page; `each` sees each ballot. Returns the box's head.
  const readBox = async (each) => {
    let after = "";
    let head = null;
    for (;;) {
      const page = await getJSON(`/issues/${issueId}/ballots?page_size=100000${after ? "&after=" + after : ""}`);
      head = page.ballot_box;
      page.ballots.forEach(each);
      if (page.next_after === null) return head;
      after = page.next_after;
    }
  };

  // ---- the check -------------------------------------------------------------

  let receipt = null;
  receiptButton.addEventListener("click", () => {
    if (!receipt) return;
    const blob = new Blob([JSON.stringify(receipt, null, "\t") + "\n"], { type: "application/json" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `stimmzettel-${issueId}.json`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });

  // What the box says of this browser's ballot: a status line and whether the
  // answer is final (false: no ballot cast yet, look again once there is).
  const check = async () => {
    const ballot = storedBallot();
    const mine = ballot ? toHex(stripZeros(fromBase64(ballot.signature))) : null;
    let found = null;
    const [key, head] = await Promise.all([
      getJSON(`/issues/${issueId}/pubkey`),
      readBox((b) => {
        if (mine !== null && found === null && toHex(stripZeros(fromBase64(b.signature))) === mine) found = b;
      }),
    ]);
    byId("ballot-box-fingerprint").textContent = head.key_fingerprint;
    byId("ballot-box-issued").textContent = String(head.signatures_issued);
    byId("ballot-box-cast").textContent = String(head.votes_cast);

    const keyFingerprint = await fingerprint(key.public_key.n, key.public_key.e);
    if (keyFingerprint !== head.key_fingerprint) return { final: true, text: texts.wrongKey, kind: "error" };
    if (!ballot) return { final: false };
    receipt = { issue_id: issueId, option_id: ballot.option_id, nonce: ballot.nonce,
                signature: ballot.signature, key_fingerprint: keyFingerprint };
    byId("ballot-receipt-row").hidden = false;
    if (!found) {
      return ballot.cast ? { final: true, text: texts.missing, kind: "error" }
                         : { final: false, text: texts.pending, kind: "info" };
    }
    if (found.option_id !== ballot.option_id || found.nonce !== ballot.nonce) {
      return { final: true, text: texts.changed, kind: "error" };
    }
    const n = BigInt("0x" + key.public_key.n);
    const s = toBig(fromBase64(ballot.signature));
    const h = toBig(await voteDigest(ballot.option_id, fromBase64(ballot.nonce)));
    if (s >= n || modPow(s, BigInt(key.public_key.e), n) !== h) {
      return { final: true, text: texts.unsigned, kind: "error" };
    }
    receipt.counted = true;
    return { final: true, text: texts.counted(keyFingerprint), kind: "success" };
  };

  const checkAndSay = async () => {
    try {
      const result = await check();
      if (result.text) say(result.text, result.kind);
      return result.final;
    } catch (_) {
      if (!leaving.signal.aborted) say(texts.failed, "error");
      return true;
    }
  };

  // A ballot being cast in this tab is looked up once vote.js marks it cast.
  checkAndSay().then((final) => {
    if (final) return;
    const watch = setInterval(() => {
      if (leaving.signal.aborted) return clearInterval(watch);
      const b = storedBallot();
      if (!b || !b.cast) return;
      clearInterval(watch);
      checkAndSay();
    }, 1000);
  });
})();
