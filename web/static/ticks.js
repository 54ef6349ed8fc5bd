// Shows the server's clock from the /ws tick messages.
(function () {
  const out = document.getElementById("server-time");
  if (!out) return;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + "/ws");
  socket.addEventListener("message", (event) => {
    const tick = JSON.parse(event.data);
    out.textContent = tick.timestamp;
  });
  socket.addEventListener("close", () => { out.textContent = "Verbindung beendet"; });
})();
