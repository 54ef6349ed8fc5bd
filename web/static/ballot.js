// "Is my vote counted?" on the issue page, only when the member asks for it
// and never in the page view that cast the ballot: reading the box carries
// the session, so it must not follow the anonymous cast in time. A small box
// is read whole; a large one only in the slice of signatures around the
// ballot's leading digits, chosen so that it holds well over a thousand
// ballots: the server learns the slice, never the ballot. The signature is
// checked against the issue key here in the browser.
//
// Page contract: <section id="ballot-box" data-issue-id data-votes-cast
// data-key-n data-key-e data-scheme data-receipts> holding #ballot-box-issued,
// #ballot-box-cast, <button id="ballot-check"> in <p id="ballot-check-row"
// hidden>, <p id="ballot-status">, and <button id="ballot-receipt"> in
// <p id="ballot-receipt-row" hidden>.
// ballot-core.js by the versioned address the page names (a static import
// cannot carry the version, and only a versioned file is kept for a year).
const {
  bigToBytes, bytesToBig, fromBase64, keyFingerprint, loadBallot, memberKey, parseKey, storageKey,
  stripZeros, toHex, verifyBallot,
} = await import(document.querySelector('meta[name="molvan-ballot-core"]')?.content ?? "./ballot-core.js");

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

// Signatures of the ballot's byte length (no leading zero bytes) lie in
// [lo, hi); that range is cut into equal shares, as many as give each share
// the target number of ballots on average, and the ballot's share is read.
// Equal shares of the range, not bit prefixes: values lie below the modulus,
// so a prefix near it could hold few ballots. Null: read the whole box.
export const sliceOf = (key, sig, total) => {
  if (total < WHOLE_BOX_BELOW || sig.length === 0) return null;
  const length = BigInt(sig.length * 8);
  const lo = 1n << (length - 8n);
  const hi = key.n < 1n << length ? key.n : 1n << length;
  const width = hi - lo;
  // Expected ballots of this length: total × width / n.
  const shares = (BigInt(total) * width) / (key.n * BigInt(SLICE_TARGET));
  if (shares < 2n) return null;
  const index = ((bytesToBig(sig) - lo) * shares) / width;
  const bound = (i) => lo + (i * width + shares - 1n) / shares;  // ceil
  return { from: bigToBytes(bound(index) - 1n, sig.length), to: bigToBytes(bound(index + 1n), sig.length) };
};

// The box's order: bytes compared one by one, a prefix first.
export const compareBytes = (a, b) => {
  for (let i = 0; i < a.length && i < b.length; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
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
    const slice = sliceOf(key, mine, Number(section.dataset.votesCast) || 0);
    // From just before the share's first value; the cursor's leading zero
    // byte, if any, sorts before every stored signature.
    const after = slice ? toHex(slice.from) : "";
    const mineHex = toHex(mine);
    let found = null;
    const head = await readBox(after, (sig) => !slice || compareBytes(sig, slice.to) < 0, (b, sig) => {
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
