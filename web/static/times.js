// Times on the pages come in the party's home zone (Europe/Vienna), with UTC
// in their title; this shows them in the reader's own zone instead.
//   <time class="local-time" datetime="RFC 3339" title="… UTC">…</time>
const format = new Intl.DateTimeFormat("de-AT", {
  day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit",
});

for (const el of document.querySelectorAll("time.local-time[datetime]")) {
  const at = new Date(el.getAttribute("datetime"));
  if (!Number.isNaN(at.getTime())) el.textContent = `${format.format(at)} Uhr`;
}
