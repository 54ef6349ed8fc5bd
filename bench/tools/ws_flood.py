#!/usr/bin/env python3
"""Opens N WebSockets on a server's /ws and sends messages on each.

  ws_flood.py <port> <n> <seconds> <ready-file>

Each socket sends a small JSON message every 40 ms (the server prints up to
20 a second per socket) and what the server sends is read and dropped.
<ready-file> is touched once every socket is open.
"""
import base64
import json
import os
import socket
import sys
import time

port, n, seconds, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]


def frame(payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + masked


conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: %s\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection %d closed during the handshake" % i)
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        sys.exit("handshake refused: %r" % head[:80])
    s.setblocking(False)
    conns.append(s)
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
