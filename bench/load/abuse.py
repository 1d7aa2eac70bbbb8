"""Malformed and hostile clients for the web console, bounded in count and time.

  python3 abuse.py PORT SECONDS STREAMS
Holds STREAMS event streams open, and for SECONDS keeps sending: oversized
headers, bad methods, truncated requests, garbage, and clients that ask for
the page and then stop reading. Prints what it did.
"""
import socket, sys, time, random

port, seconds, streams = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
addr = ("127.0.0.1", port)
held = []
for _ in range(streams):
    s = socket.create_connection(addr, timeout=5)
    s.sendall(b"GET /api/logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n")
    held.append(s)

def one(payload, read=True):
    try:
        s = socket.create_connection(addr, timeout=3)
        s.sendall(payload)
        if read:
            s.recv(4096)
        return s
    except OSError:
        return None

kinds = {
    "oversized": lambda: one(b"GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n"),
    "bad-method": lambda: one(b"BREW /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n"),
    "truncated": lambda: one(b"GET /api/sta", read=False),
    "garbage": lambda: one(bytes(random.getrandbits(8) for _ in range(300)) + b"\r\n\r\n"),
    "bad-host": lambda: one(b"GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
    "no-read": lambda: one(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" * 50, read=False),
}
counts = {k: 0 for k in kinds}
lingering = []
end = time.time() + seconds
while time.time() < end:
    k = random.choice(list(kinds))
    s = kinds[k]()
    counts[k] += 1
    if s is not None:
        lingering.append(s)
    if len(lingering) > 200:
        for s in lingering[:100]:
            s.close()
        del lingering[:100]
    time.sleep(0.005)
for s in lingering + held:
    s.close()
print("abuse:", ", ".join("%s %d" % kv for kv in counts.items()), "; streams held", streams)
