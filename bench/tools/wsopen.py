"""The WebSocket handshake on a server's /ws, by hand (only the standard library)."""
import base64
import os
import socket
import sys


def open_websocket(port, i):
    """Connection number <i>, upgraded and non-blocking: (socket, the bytes
    that came after the handshake). Ends the program when it is refused."""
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
    return s, head.split(b"\r\n\r\n", 1)[1]
