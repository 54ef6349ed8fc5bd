// "Is my vote counted?" on the issue page, only when the member asks for it
// and never in the page view that cast the ballot: reading the box carries
// the session, so it must not follow the anonymous cast in time. A small box
// is read whole; a large one only in the slice of signatures that share the
// ballot's leading bits, chosen so that it holds well over a thousand
// ballots: the server learns the slice, never the ballot. The signature is
// checked against the issue key here in the browser.
//
// Page contract: <section id="ballot-box" data-issue-id data-votes-cast
// data-key-n data-key-e data-scheme data-receipts> holding #ballot-box-issued,
// #ballot-box-cast, <button id="ballot-check"> in <p id="ballot-check-row"
// hidden>, <p id="ballot-status">, and <button id="ballot-receipt"> in
// <p id="ballot-receipt-row" hidden>.
import {
  bytesToBig, fromBase64, keyFingerprint, loadBallot, memberKey, parseKey, storageKey,
  stripZeros, toHex, verifyBallot,
} from "./ballot-core.js";

// A box this small is read whole.
const WHOLE_BOX_BELOW = 2000;
// The slice is chosen to hold this many ballots on average, so that it
// holds at least a thousand with near certainty.
const SLICE_TARGET = 1250;
const PAGE_SIZE = 1000;
// The box check waits this long after the cast.
const CHECK_WAIT_MS = 60 * 60 * 1000;

const texts = {
  counted: (fp) => `Ihre Stimme ist gezählt: Ihr Stimmzettel liegt in der Urne, signiert mit dem Schlüssel ${fp}.`,
  missing: "Ihr Stimmzettel liegt nicht in der Urne.",
  changed: "Ihr Stimmzettel liegt in der Urne, aber nicht für die Möglichkeit, die Sie gewählt haben.",
  unsigned: "Ihr Stimmzettel trägt keine gültige Signatur des Abstimmungsschlüssels.",
  wrongKey: "Der Schlüssel der Abstimmung passt nicht zum Fingerabdruck der Urne.",
  failed: "Die Urne konnte nicht gelesen werden.",
  reading: "Die Urne wird gelesen …",
  later: (when) => `Prüfen Sie Ihre Stimme später, frühestens nach ${when}: eine Prüfung gleich nach der ` +
    "Abgabe verriete, welche Stimme Ihre ist.",
};

const when = (ms) => new Intl.DateTimeFormat("de-AT", { dateStyle: "medium", timeStyle: "short" }).format(ms);

// ---- the slice -----------------------------------------------------------------

// How many leading bits of `sig` (its bytes without leading zeros) name the
// slice: the most for which the slice's expected share of `total` ballots,
// uniform below the modulus, still reaches the target. 0: the whole box.
export const sliceBits = (key, sig, total) => {
  if (total < WHOLE_BOX_BELOW || sig.length === 0) return 0;
  const length = BigInt(sig.length * 8);
  const value = bytesToBig(sig);
  // Signatures of this byte length lie in [lo, hi).
  const lo = 1n << (length - 8n);
  const hi = key.n < 1n << length ? key.n : 1n << length;
  let bits = 0;
  for (let k = 1n; k <= length; k++) {
    const start = (value >> (length - k)) << (length - k);
    const from = start > lo ? start : lo;
    const to = start + (1n << (length - k)) < hi ? start + (1n << (length - k)) : hi;
    const measure = to > from ? to - from : 0n;
    if (BigInt(total) * measure < BigInt(SLICE_TARGET) * key.n) break;
    bits = Number(k);
  }
  return bits;
};

const sharesBits = (a, b, bits) => {
  const whole = bits >> 3;
  if (a.length * 8 < bits || b.length * 8 < bits) return false;
  for (let i = 0; i < whole; i++) if (a[i] !== b[i]) return false;
  const rest = bits & 7;
  if (!rest) return true;
  const mask = (0xff << (8 - rest)) & 0xff;
  return (a[whole] & mask) === (b[whole] & mask);
};

// The cursor just before every signature whose first `bits` bits are those
// of `sig` (in the box's byte order); empty: from the first ballot.
export const sliceCursor = (sig, bits, modulusBytes) => {
  const q = Math.ceil(bits / 8);
  const first = Uint8Array.from(sig.subarray(0, q));
  first[q - 1] &= (0xff << (8 * q - bits)) & 0xff;
  if (first[q - 1] === 0) return first.subarray(0, q - 1);
  first[q - 1] -= 1;
  const cursor = new Uint8Array(modulusBytes + 1).fill(0xff);
  cursor.set(first);
  return cursor;
};

// ---- the page ---------------------------------------------------------------------

const section = document.getElementById("ballot-box");
const member = memberKey();
if (section && member) {
  const issueId = Number(section.dataset.issueId);
  const kept = storageKey(member, issueId);
  const byId = (id) => document.getElementById(id);
  const statusLine = byId("ballot-status");
  const checkRow = byId("ballot-check-row");
  const receiptRow = byId("ballot-receipt-row");
  const key = parseKey({ n: section.dataset.keyN, e: Number(section.dataset.keyE), scheme: section.dataset.scheme });
  const say = (text, kind) => {
    statusLine.textContent = text;
    statusLine.className = kind === "error" ? "notice notice--error" : kind ? "notice" : "";
  };

  let castHere = false;
  const refresh = () => {
    const ballot = loadBallot(kept);
    checkRow.hidden = true;
    // Until the end the box is closed (-hide-results-until-end).
    if (!ballot || ballot.state !== "cast" || section.dataset.hidden === "true") return;
    const earliest = (ballot.cast_at || 0) + CHECK_WAIT_MS;
    if (castHere || Date.now() < earliest) {
      say(texts.later(when(Math.max(earliest, Date.now() + (castHere ? CHECK_WAIT_MS : 0)))), "info");
      return;
    }
    checkRow.hidden = false;
  };
  document.addEventListener("molvan:ballot-cast", () => {
    castHere = true;
    refresh();
  });

  const getJSON = async (path) => {
    const answer = await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" } });
    if (!answer.ok) throw new Error(`${path}: ${answer.status}`);
    return answer.json();
  };

  // Reads from the cursor on until the box ends or a page passes the slice;
  // `each` sees every ballot, `inSlice` says whether to read on past it.
  const readBox = async (after, inSlice, each) => {
    let head = null;
    for (;;) {
      const page = await getJSON(`/issues/${issueId}/ballots?page_size=${PAGE_SIZE}${after ? "&after=" + after : ""}`);
      head = page.ballot_box;
      let passed = false;
      for (const b of page.ballots) {
        const sig = stripZeros(fromBase64(b.signature));
        if (!inSlice(sig)) passed = true;
        else each(b, sig);
      }
      if (passed || page.next_after === null) return head;
      after = page.next_after;
    }
  };

  let receipt = null;
  const check = async (ballot) => {
    const mine = stripZeros(fromBase64(ballot.signature));
    const bits = sliceBits(key, mine, Number(section.dataset.votesCast) || 0);
    const after = bits ? toHex(sliceCursor(mine, bits, Math.ceil(key.bits / 8))) : "";
    const mineHex = toHex(mine);
    let found = null;
    const head = await readBox(after, (sig) => !bits || sharesBits(sig, mine, bits), (b, sig) => {
      if (!found && toHex(sig) === mineHex) found = b;
    });
    byId("ballot-box-issued").textContent = String(head.signatures_issued);
    byId("ballot-box-cast").textContent = String(head.votes_cast);
    const fingerprint = await keyFingerprint(key);
    if (fingerprint !== head.key_fingerprint) return [texts.wrongKey, "error"];
    if (!found) return [texts.missing, "error"];
    if (found.option_id !== ballot.option_id || found.nonce !== ballot.nonce) return [texts.changed, "error"];
    if (!(await verifyBallot(key, issueId, ballot.option_id, fromBase64(ballot.nonce), fromBase64(ballot.signature)))) {
      return [texts.unsigned, "error"];
    }
    receipt = { issue_id: issueId, option_id: ballot.option_id, nonce: ballot.nonce, signature: ballot.signature,
                key_fingerprint: fingerprint, counted: true };
    if (section.dataset.receipts === "true") receiptRow.hidden = false;
    return [texts.counted(fingerprint.slice(0, 16)), "success"];
  };

  byId("ballot-check").addEventListener("click", async () => {
    const ballot = loadBallot(kept);
    if (!ballot || ballot.state !== "cast" || castHere) return refresh();
    say(texts.reading, "info");
    try {
      const [text, kind] = await check(ballot);
      say(text, kind);
    } catch (_) {
      say(texts.failed, "error");
    }
  });

  byId("ballot-receipt")?.addEventListener("click", () => {
    if (!receipt) return;
    const blob = new Blob([JSON.stringify(receipt, null, "\t") + "\n"], { type: "application/json" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `stimmzettel-${issueId}.json`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });

  refresh();
}
