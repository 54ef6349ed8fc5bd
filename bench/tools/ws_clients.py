#!/usr/bin/env python3
"""Holds N WebSockets open on a server's /ws and times their ticks.

  ws_clients.py <port> <n> <seconds> <ready-file> <result-file>

Opens the connections (the handshake by hand: only the standard library),
touches <ready-file>, then for <seconds> records when each tick arrives and
writes each tick's lateness against its socket's one-second schedule (the
earliest tick of the socket sets the phase; ticks of the first two seconds,
queued while connections were still opening, are left out), in milliseconds,
one number a line, into <result-file>. Server frames are unmasked and small.
"""
import selectors
import sys
import time

from wsopen import open_websocket

port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
ready, result = sys.argv[4], sys.argv[5]

sel = selectors.DefaultSelector()
conns = []
for i in range(n):
    s, rest = open_websocket(port, i)
    state = {"buf": rest, "arrivals": []}
    sel.register(s, selectors.EVENT_READ, state)
    conns.append(s)
open(ready, "w").close()

deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.5):
        st = key.data
        data = key.fileobj.recv(65536)
        if not data:
            sys.exit("the server closed a connection")
        now = time.monotonic()
        st["buf"] += data
        buf = st["buf"]
        while len(buf) >= 2 and len(buf) >= 2 + (buf[1] & 0x7F):
            size = buf[1] & 0x7F
            buf = buf[2 + size:]
            st["arrivals"].append(now)
        st["buf"] = buf

# Ticks queued while the connections were still being opened are left out.
settled = deadline - seconds + 2
with open(result, "w") as out:
    for s in conns:
        arrivals = [t for t in sel.get_key(s).data["arrivals"] if t >= settled]
        if not arrivals:
            continue
        # Offsets from the socket's one-second grid, in (-0.5 s, 0.5 s]; the
        # smallest is the schedule's phase.
        offsets = [((t - arrivals[0] + 0.5) % 1.0) - 0.5 for t in arrivals]
        phase = min(offsets)
        for o in offsets:
            out.write("%.3f\n" % ((o - phase) * 1000))
