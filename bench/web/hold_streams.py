#!/usr/bin/env python3
"""Holds N event streams of the console open and drains them.

Usage: hold_streams.py PORT N SECONDS
Prints how many streams opened and how many events arrived in total.
"""
import selectors
import socket
import sys
import time

port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)
print(f"streams open: {len(socks)}", flush=True)
events = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.2):
        try:
            data = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        if not data:
            sel.unregister(key.fileobj)
            continue
        events += data.count(b"data: ")
print(f"events received: {events}", flush=True)
for s in socks:
    s.close()
