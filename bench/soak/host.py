#!/usr/bin/env python3
"""Hosts the relay engine for the soak: loads libtarvelProxy.so the way the client does (dlopen),
starts one relay per listen port to the upstream, prints "ready" and waits for SIGTERM.

usage: host.py LIBRARY UPSTREAM_PORT USER FIRST_PORT COUNT   (password from TARVEL_BENCH_PASSWORD)
"""
import ctypes
import os
import signal
import sys

lib_path, up_port, user, first, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
password = os.environ["TARVEL_BENCH_PASSWORD"].encode()
lib = ctypes.CDLL(lib_path)
for port in range(first, first + count):
    args = [user.encode(), password, b"127.0.0.1", up_port.encode(), b"127.0.0.1", str(port).encode()]
    flat = []
    for a in args:
        flat += [ctypes.c_char_p(a), ctypes.c_int(len(a))]
    rc = lib.StartIp(*flat)
    if rc != 0:
        sys.exit(f"StartIp on {port} returned {rc}")
print("ready", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
