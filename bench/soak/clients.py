#!/usr/bin/env python3
"""The soak's misbehaving clients, until SECONDS have passed:
  slow     SOCKS5 tunnels that ask the origin for 4 MB and read 4 KiB every 50 ms for 10 s, then go
  garbage  random bytes, truncated SOCKS and HTTP handshakes, oversized heads, then a close

usage: clients.py slow|garbage FIRST_PORT COUNT ORIGIN_PORT SECONDS
"""
import os
import random
import socket
import struct
import sys
import threading
import time

kind, first, count, origin, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
end = time.monotonic() + seconds
rng = random.Random(18)


def port():
    return first + rng.randrange(count)


def slow_one():
    try:
        s = socket.create_connection(("127.0.0.1", port()), timeout=10)
        s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin))
        s.recv(2)
        s.recv(10)
        s.sendall(b"GET /bytes?n=4000000 HTTP/1.1\r\nHost: o\r\n\r\n")
        stop = time.monotonic() + 10
        while time.monotonic() < stop and s.recv(4096):
            time.sleep(0.05)
        s.close()
    except OSError:
        pass


GARBAGE = [
    lambda: os.urandom(rng.randrange(1, 600)),
    lambda: b"\x05",
    lambda: b"\x05\x01\x00\x05\x01\x00\x03\x10ab",
    lambda: b"\x04\x01\x00\x50\x7f\x00\x00\x01" + b"u" * 300,
    lambda: b"GET http://127.0.0.1/ HTTP/1.1\r\nX: " + b"a" * 20000,
    lambda: b"GET http://127.0.0.1/ HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\nhello",
    lambda: b"CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n",
    lambda: b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc",
]


def garbage_loop():
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port()), timeout=2)
            s.sendall(rng.choice(GARBAGE)())
            if rng.random() < 0.5:
                s.recv(64)
            s.close()
        except OSError:
            pass
        time.sleep(0.005)


if kind == "slow":
    threads = []
    while time.monotonic() < end:
        threads = [t for t in threads if t.is_alive()]
        while len(threads) < 20:
            t = threading.Thread(target=slow_one, daemon=True)
            t.start()
            threads.append(t)
        time.sleep(0.5)
else:
    workers = [threading.Thread(target=garbage_loop, daemon=True) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
