#!/usr/bin/env python3
"""Opens N WebSockets on a server's /ws and sends messages on each.

  ws_flood.py <port> <n> <seconds> <ready-file>

Each socket sends a small JSON message every 40 ms (the server prints up to
20 a second per socket) and what the server sends is read and dropped.
<ready-file> is touched once every socket is open.
"""
import json
import os
import sys
import time

from wsopen import open_websocket

port, n, seconds, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]


def frame(payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + masked


conns = [open_websocket(port, i)[0] for i in range(n)]
open(ready, "w").close()

end = time.monotonic() + seconds
pending = [b""] * n  # what a socket could not take yet: frames stay whole
sent = 0
while time.monotonic() < end:
    for i, s in enumerate(conns):
        if len(pending[i]) < 4096:
            message = json.dumps({"type": "bench", "timestamp": "%.6f" % time.time(),
                                  "random": sent}).encode()
            pending[i] += frame(message)
            sent += 1
        try:
            pending[i] = pending[i][s.send(pending[i]):]
        except (BlockingIOError, InterruptedError):
            pass
        try:
            while s.recv(65536):
                pass
        except (BlockingIOError, InterruptedError):
            pass
    time.sleep(0.04)
