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
O=$(free_port); U=$(free_port); E=$(free_port); F=$(free_port)
"$BIN/tarvel-loadgen" origin "$O" & pids+=($!)
"$BIN/tarvel-loadgen" fileorigin "$F" & pids+=($!)
"$BIN/tarvel-loadgen" upstream "$U" smoke & pids+=($!)
"$BIN/tarvel-engine-host" "$BIN/libtarvelProxy.so" 127.0.0.1 "$E" 127.0.0.1 "$U" smoke >/dev/null & pids+=($!)
wait_port "$O"; wait_port "$U"; wait_port "$E"; wait_port "$F"
for run in "tx socks5 $O" "tx connect $O" "tx get $O" "tx get $F" "txka get $F" "txka socks5 $F"; do
  set -- $run
  out=$("$BIN/tarvel-loadgen" "$1" "$2" "$E" "$3" 4 1)
  echo "$run: $out"
  case $out in *" errors=0"*) ;; *) echo "errors in $run" >&2; exit 1 ;; esac
done
"$BIN/tarvel-loadgen" bulk socks5auth "$U" "$O" 50000000 smoke
"$BIN/tarvel-loadgen" bulk socks5 "$E" "$O" 50000000
"$BIN/tarvel-loadgen" bulk connect "$E" "$O" 50000000
