#!/usr/bin/env python3
"""The soak's misbehaving clients, until SECONDS have passed:
  slow     SOCKS5 tunnels that ask the origin for 4 MB and read 4 KiB every 50 ms for 10 s, then go
  garbage  random bytes, truncated SOCKS and HTTP handshakes, oversized heads, then a close
  departed sessions to a far host that accepts and never answers, left at once with an end of
           stream or a reset: two pipelined requests for different hosts (one held), one request,
           a SOCKS5 tunnel, a CONNECT tunnel; 50 a second
  stalled  up to 100 clients at a time that keep their socket but stall: a declared body never
           sent, a body trickled a byte every 5 s, a chunked body that stops, an idle SOCKS5 or
           CONNECT tunnel; each waits for the relay to close it (its count printed at the end)

usage: clients.py slow|garbage|departed|stalled FIRST_PORT COUNT ORIGIN_PORT SECONDS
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


def silent_server():
    """A far host that accepts and never answers nor closes; returns its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    held = []

    def accept():
        while True:
            held.append(listener.accept()[0])

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def opening(form, far):
    host = b"127.0.0.1:%d" % far
    get = b"GET http://" + host + b"/ HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
    socks = b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", far)
    connect = b"CONNECT " + host + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
    post = b"POST http://" + host + b"/ HTTP/1.1\r\nHost: " + host + b"\r\n"
    return {
        "held": get + b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
        "single": get,
        "socks5": socks,
        "connect": connect,
        "declared": post + b"Content-Length: 1000\r\n\r\n",
        "trickled": post + b"Content-Length: 1000\r\n\r\n",
        "chunked": post + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    }[form]


def departed_loop(far):
    forms = ["held", "single", "socks5", "connect"]
    while time.monotonic() < end:
        try:
            form = rng.choice(forms)
            s = socket.create_connection(("127.0.0.1", port()), timeout=5)
            s.sendall(opening(form, far))
            if form in ("socks5", "connect"):
                s.recv(12 if form == "socks5" else 4096)  # the tunnel stands
            if rng.random() < 0.5:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except OSError:
            pass
        time.sleep(0.02)


closed_by_relay = [0]


def stalled_one(far):
    try:
        form = rng.choice(["declared", "trickled", "chunked", "socks5", "connect"])
        s = socket.create_connection(("127.0.0.1", port()), timeout=5)
        s.sendall(opening(form, far))
        s.settimeout(5)
        while time.monotonic() < end + 120:
            try:
                if not s.recv(4096):
                    break
            except socket.timeout:
                if form == "trickled":
                    s.sendall(b"x")
        else:
            return
        closed_by_relay[0] += 1
        s.close()
    except OSError:
        closed_by_relay[0] += 1


if kind in ("departed", "stalled"):
    far = silent_server()
    if kind == "departed":
        departed_loop(far)
    else:
        threads = []
        while time.monotonic() < end:
            threads = [t for t in threads if t.is_alive()]
            while len(threads) < 100:
                t = threading.Thread(target=stalled_one, args=(far,), daemon=True)
                t.start()
                threads.append(t)
            time.sleep(0.5)
        for t in threads:
            t.join()
        print("stalled clients closed by the relay: %d" % closed_by_relay[0])
elif kind == "slow":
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
