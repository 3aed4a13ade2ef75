#!/usr/bin/env bash
# A few seconds of the benchmark's load generator against the engine, in every client mode: the
# benchmark's programs keep working and the engine serves them without errors. No figures checked.
set -euo pipefail
BIN=$1
export TARVEL_BENCH_PASSWORD="smoke-$RANDOM"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
O=$(free_port); U=$(free_port); E=$(free_port)
"$BIN/tarvel-loadgen" origin "$O" & pids+=($!)
"$BIN/tarvel-loadgen" upstream "$U" smoke & pids+=($!)
"$BIN/tarvel-engine-host" "$BIN/libtarvelProxy.so" 127.0.0.1 "$E" 127.0.0.1 "$U" smoke >/dev/null & pids+=($!)
wait_port "$O"; wait_port "$U"; wait_port "$E"
for mode in socks5 connect get; do
  out=$("$BIN/tarvel-loadgen" tx "$mode" "$E" "$O" 4 1)
  echo "$mode: $out"
  case $out in *" errors=0"*) ;; *) echo "errors in $mode" >&2; exit 1 ;; esac
done
"$BIN/tarvel-loadgen" bulk socks5auth "$U" "$O" 50000000 smoke
"$BIN/tarvel-loadgen" bulk socks5 "$E" "$O" 50000000
"$BIN/tarvel-loadgen" bulk connect "$E" "$O" 50000000
