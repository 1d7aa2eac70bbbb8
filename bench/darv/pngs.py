#!/usr/bin/env python3
# Writes DIR/img0.png .. DIR/img<N-1>.png, each about 500 KB of random,
# incompressible pixels, so that every copy of one is a new item.
#   bench/darv/pngs.py DIR N
import os, struct, sys, zlib

def png():
    width, height = 400, 420
    raw = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))

for i in range(int(sys.argv[2])):
    with open(f"{sys.argv[1]}/img{i}.png", "wb") as f:
        f.write(png())
