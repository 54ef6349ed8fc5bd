// On every page of the platform: casts the ballots this browser signed once
// their random moment has come, whichever page is open then and whoever is
// signed in (the cast carries no cookie and shows nothing), and forgets the
// cast ballots when the member signs out. The issue page's own ballot is
// left to vote.js, which shows its progress.
// ballot-core.js by the versioned address the page names (a static import
// cannot carry the version, and only a versioned file is kept for a year).
const { deliver, dropSettledBallots, keptBallots, memberKey, storageKey } = await import(document.querySelector('meta[name="molvan-ballot-core"]')?.content ?? "./ballot-core.js");

const member = memberKey();
// No one is signed in in this browser: nothing cast may stay behind.
if (member === "") dropSettledBallots();

for (const form of document.querySelectorAll('form[action="/logout"]')) {
  form.addEventListener("submit", dropSettledBallots);
}

const shownIssue = document.getElementById("vote-form")?.dataset.issueId;
const shownHere = member && shownIssue ? storageKey(member, shownIssue) : null;

const castWhenDue = () => {
  for (const [key, ballot] of keptBallots()) {
    if (ballot.state !== "pending") continue;
    if (key === shownHere) continue;
    setTimeout(() => deliver(key), Math.max(0, (ballot.due || 0) - Date.now()));
  }
};

// After the page's own requests, so the cast is not the page's first word.
if (document.readyState === "complete") castWhenDue();
else window.addEventListener("load", castWhenDue, { once: true });
