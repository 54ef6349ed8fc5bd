// htmx leaves a 4xx or 5xx answer unswapped, but to the page's own htmx
// requests the server answers errors with a German notice (the words of its
// error pages): this puts the notice where the member sees it. A load (GET)
// shows it in place of what it would have loaded; an action (a button or
// form that changes something) shows it in the page's error region, since
// its target is the control itself.
const region = document.getElementById("page-error");

document.addEventListener("htmx:beforeRequest", () => region?.replaceChildren());

document.addEventListener("htmx:beforeSwap", (event) => {
  const { xhr, requestConfig } = event.detail;
  if (xhr.status < 400) return;
  if (!(xhr.getResponseHeader("Content-Type") || "").startsWith("text/html")) return;
  event.detail.shouldSwap = true;
  if (requestConfig.verb === "get" || !region) return;
  event.detail.target = region;
  event.detail.swapOverride = "innerHTML";
  region.scrollIntoView({ block: "nearest" });
});
