// The anonymous vote on the issue page. The server signs a blinded value and
// never sees what it signed; the ballot is kept in this browser under the
// member's key (ballot-core.js) and cast without any cookie at a random
// moment up to the page's delay, by this page or by any later page of the
// platform (pending.js), or at once on "Jetzt abgeben".
//
// Page contract: <form id="vote-form" data-issue-id data-cast-delay-ms
// data-can-vote data-key-n data-key-e data-scheme> with radios named
// option_id, <p id="vote-status">, counts in .vote-count[data-option-id], and
// <meta name="molvan-ballot-key"> in the head.
// ballot-core.js by the versioned address the page names (a static import
// cannot carry the version, and only a versioned file is kept for a year).
const {
  blindBallot, deliver, ErrorCode, errorCode, fromBase64, loadBallot, memberKey, parseKey,
  randomBelow, randomBytes, saveBallot, storageKey, toBase64, verifyBallot,
} = await import(document.querySelector('meta[name="molvan-ballot-core"]')?.content ?? "./ballot-core.js");

const texts = {
  chooseOption: "Bitte wählen Sie eine Option.",
  preparing: "Ihr Stimmzettel wird vorbereitet und blind signiert …",
  waiting: (span) =>
    `Die Signatur liegt vor. Ihre Stimme wird nach einer zufälligen Wartezeit von bis zu ${span} abgegeben, ` +
    "damit der Zeitpunkt der Stimmabgabe nicht auf Sie hinweist. Sie können die Seite schließen: jede Seite " +
    "der Plattform, die Sie danach in diesem Browser öffnen, gibt die Stimme ab, sobald es so weit ist.",
  sending: "Ihre Stimme wird anonym übermittelt …",
  counted: "Ihre Stimme wurde anonym abgegeben und gezählt.",
  alreadyCounted: "Ihre Stimme ist gezählt.",
  retrying: "Die Stimme konnte noch nicht übermittelt werden. Sie bleibt in diesem Browser gespeichert und " +
    "wird erneut gesendet, bis sie angekommen ist.",
  twice: "Sie haben für diese Abstimmung bereits eine Signatur erhalten. Jedes Mitglied kann nur einmal abstimmen.",
  otherBrowser: "Sie haben für diese Abstimmung bereits einen Stimmzettel erhalten, aber dieser Browser hält " +
    "keinen Stimmzettel von Ihnen. Er wurde in einem anderen Browser erstellt (oder nach der Abgabe beim " +
    "Abmelden gelöscht). Einen noch nicht abgegebenen Stimmzettel kann nur jener Browser abgeben: öffnen Sie " +
    "die Seite dort erneut.",
  signIn: "Bitte melden Sie sich an, um abzustimmen.",
  activate: "Ihr Konto muss aktiviert sein, bevor Sie abstimmen können.",
  notPermitted: "Ihr Konto hat keine Berechtigung, an Abstimmungen teilzunehmen.",
  gone: "Diese Abstimmung gibt es nicht mehr.",
  period: "Die Stimmabgabe ist außerhalb des Abstimmungszeitraums nicht möglich.",
  badSignature: "Die Signatur des Servers ist ungültig. Die Stimme wurde nicht abgegeben.",
  rejected: "Die gespeicherte Stimme wurde vom Server abgelehnt.",
  failed: "Ein Fehler ist aufgetreten. Bitte versuchen Sie es erneut.",
};

// "3 Sekunden", "20 Minuten", "24 Stunden".
const span = (ms) => {
  const unit = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  const seconds = Math.ceil(ms / 1000);
  if (seconds < 120) return unit(seconds, "Sekunde", "Sekunden");
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 120) return unit(minutes, "Minute", "Minuten");
  return unit(Math.ceil(minutes / 60), "Stunde", "Stunden");
};

// A refused request: its status and the answer's error code.
class Refused extends Error {
  constructor(status, code) {
    super(`refused: ${status} ${code}`);
    this.status = status;
    this.code = code;
  }
}

const form = document.getElementById("vote-form");
const status = document.getElementById("vote-status");
const member = memberKey();
const issueId = Number(form?.dataset.issueId);

if (form && status && member && Number.isSafeInteger(issueId) && issueId > 0) {
  const maxDelayMs = Math.max(0, Number(form.dataset.castDelayMs) || 0);
  const kept = storageKey(member, issueId);
  // data-can-vote="false": the server knows this member holds the signature.
  let canVote = form.dataset.canVote !== "false";

  const say = (text) => {
    status.textContent = text;
  };
  const lock = (locked) => {
    for (const el of form.elements) el.disabled = locked;
  };
  const bumpCount = (optionId) => {
    for (const el of document.querySelectorAll(".vote-count")) {
      if (el.dataset.optionId === String(optionId)) {
        const count = (parseInt(el.textContent, 10) || 0) + 1;
        el.textContent = String(count);
        const unit = el.parentElement.querySelector(".results__unit");
        if (unit) unit.textContent = count === 1 ? "Stimme" : "Stimmen";
      }
    }
  };

  // Leaving while a signed ballot waits asks first (the ballot is kept all
  // the same and cast by the next page).
  const guard = (event) => {
    event.preventDefault();
    event.returnValue = "";
  };

  // The waiting ballot: a progress bar to its moment and "Jetzt abgeben".
  let waiting = null;
  const showWaiting = (ballot) => {
    window.addEventListener("beforeunload", guard);
    say(texts.waiting(span(maxDelayMs || ballot.due - ballot.signed_at)));
    const box = document.createElement("div");
    box.className = "vote-wait";
    const bar = document.createElement("progress");
    bar.id = "vote-progress";
    bar.max = Math.max(1, ballot.due - ballot.signed_at);
    bar.setAttribute("aria-label", "Wartezeit bis zur Stimmabgabe");
    const now = document.createElement("button");
    now.type = "button";
    now.className = "button button--secondary";
    now.textContent = "Jetzt abgeben";
    box.append(bar, now);
    status.after(box);
    let timer = 0;
    const tick = () => {
      bar.value = Math.min(bar.max, Date.now() - ballot.signed_at);
      timer = setTimeout(tick, 250);
    };
    tick();
    return new Promise((done) => {
      const due = setTimeout(done, Math.max(0, ballot.due - Date.now()));
      now.addEventListener("click", () => {
        const b = loadBallot(kept);
        if (b && b.state === "pending") saveBallot(kept, { ...b, due: Date.now() });
        clearTimeout(due);
        done();
      });
      waiting = () => {
        clearTimeout(timer);
        box.remove();
      };
    });
  };

  const settled = (ballot) => {
    window.removeEventListener("beforeunload", guard);
    if (waiting) waiting();
    waiting = null;
    if (ballot.state === "cast") {
      if (ballot.counted_now) bumpCount(ballot.option_id);
      say(ballot.counted_now ? texts.counted : texts.alreadyCounted);
      document.dispatchEvent(new CustomEvent("molvan:ballot-cast", { detail: ballot }));
    } else {
      say(ballot.reason === "404" ? texts.gone : ballot.reason === "period" ? texts.period : texts.rejected);
    }
    status.setAttribute("tabindex", "-1");
    status.focus();
    lock(!canVote);
  };

  // Waits for the ballot's moment, casts it, and settles the page. Another
  // tab may be casting it: then the page waits for its outcome.
  const castKept = async (ballot) => {
    lock(true);
    await showWaiting(ballot);
    say(texts.sending);
    let done = await deliver(kept, { onRetry: () => say(texts.retrying) });
    while (!done) {
      const b = loadBallot(kept);
      if (b && b.state !== "pending") done = b;
      else await new Promise((wake) => setTimeout(wake, 1000));
    }
    settled(done);
  };

  const refusal = (err) => {
    if (!(err instanceof Refused)) return texts.failed;
    switch (err.status) {
      case 401: return texts.signIn;
      case 403: return err.code === ErrorCode.inactiveAccount ? texts.activate : texts.notPermitted;
      case 404: return texts.gone;
      case 409: return err.code === ErrorCode.alreadyBlindSigned ? texts.twice : texts.period;
      default: return texts.failed;
    }
  };

  const requestSignature = async (blinded) => {
    const res = await fetch(`/issues/${issueId}/blind-sign`, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ blinded_vote: toBase64(blinded) }),
    });
    const data = await res.json().catch(() => null);
    if (!res.ok || !data || typeof data.signed !== "string") {
      throw new Refused(res.status, errorCode(data));
    }
    return fromBase64(data.signed);
  };

  const vote = async (optionId) => {
    say(texts.preparing);
    const key = parseKey({ n: form.dataset.keyN, e: Number(form.dataset.keyE), scheme: form.dataset.scheme });
    const nonce = randomBytes(32);
    const { blinded, finish } = await blindBallot(key, issueId, optionId, nonce);
    const signature = finish(await requestSignature(blinded));
    canVote = false;
    if (!(await verifyBallot(key, issueId, optionId, nonce, signature))) {
      // The one signature of this member is spent: nothing left to retry.
      say(texts.badSignature);
      return null;
    }
    const now = Date.now();
    const ballot = { issue_id: issueId, option_id: optionId, nonce: toBase64(nonce), signature: toBase64(signature),
                     scheme: key.scheme, state: "pending", signed_at: now,
                     due: now + Number(randomBelow(BigInt(maxDelayMs + 1))) };
    saveBallot(kept, ballot);
    return ballot;
  };

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const choice = form.querySelector('input[name="option_id"]:checked');
    const optionId = choice ? Number(choice.value) : NaN;
    if (!Number.isSafeInteger(optionId) || optionId < 1) {
      say(texts.chooseOption);
      return;
    }
    lock(true);
    let ballot = null;
    try {
      ballot = await vote(optionId);
    } catch (err) {
      say(refusal(err));
      if (err instanceof Refused && err.status === 409) canVote = false;
    }
    if (ballot) await castKept(ballot);
    else lock(!canVote);
  });

  // What this browser holds of the member's ballot for this issue.
  const stored = loadBallot(kept);
  if (stored && stored.state === "pending") {
    castKept(stored);
  } else if (stored && stored.state === "cast") {
    say(texts.alreadyCounted);
  } else if (stored) {
    say(stored.reason === "404" ? texts.gone : stored.reason === "period" ? texts.period : texts.rejected);
  } else if (!canVote) {
    say(texts.otherBrowser);
  }
}
