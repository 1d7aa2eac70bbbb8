"""Connections that never finish their request head (slowloris).

  python3 half_open.py PORT N SECONDS
Opens N connections to the console on 127.0.0.1:PORT, each sending the start
of a request head and nothing more, prints "opened N", holds them for
SECONDS, then prints how many of them the console had closed by then.
"""
import resource
import socket
import sys
import time

port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = n + 64
if soft != resource.RLIM_INFINITY and soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))
socks = []
refused = 0
for _ in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: local")
        socks.append(s)
    except OSError:
        refused += 1
print(f"opened {len(socks)} (refused at connect: {refused})", flush=True)
time.sleep(seconds)
closed = 0
for s in socks:
    # Not select(): it cannot watch descriptors past 1023.
    s.setblocking(False)
    try:
        if s.recv(4096) == b"":
            closed += 1
    except BlockingIOError:
        pass  # still open, nothing sent
    except OSError:
        closed += 1
    s.close()
print(f"after {seconds:.0f} s the console had closed {closed} of {len(socks)}", flush=True)
