#!/usr/bin/env bash
# Soak of the relay engine: SECONDS (600) of mixed traffic through PORTS (50) relay ports of one
# engine process, whose resident memory, open descriptors and threads are sampled every 10 s.
# Traffic, all at once, each kind spread over the ports:
#   bulk          200 MB downloads through SOCKS5, one after the other
#   transactions  short requests, a new connection each: absolute-URI GET, CONNECT, SOCKS5
#   idle tunnels  200 SOCKS5 tunnels opened, held for 50 s and closed, every minute
#   slow clients  20 tunnels at a time that read a 4 MB answer at 80 KB/s for 10 s
#   garbage       random bytes, truncated and oversized handshakes, smuggling forms; then a close
#   departed      sessions to a silent far host left at once (FIN or reset) in every form, 50/s
#   stalled       100 clients at a time with stalled or trickled bodies and idle tunnels
# The upstream and origin are tarvel-loadgen's; the engine is hosted by host.py (dlopen, StartIp).
#
# usage: bench/soak/run.sh [BUILD_DIR] [SECONDS]      (needs the release build with the bench)
# Prints the samples and a summary (markdown) on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECS=${2:-600}
PORTS=${PORTS:-50}
WARMUP=${WARMUP:-60}
BIN=$(cd "$BUILD/bin" && pwd)
LOAD=$BIN/tarvel-loadgen
ulimit -n "$(ulimit -Hn)"
export TARVEL_BENCH_PASSWORD="pw-$RANDOM$RANDOM"
USER_NAME=soak

work=$(mktemp -d)
pids=()
cleanup() {
  [ -z "${SOAK_LOG:-}" ] || cat "$work/traffic.log" >"$SOAK_LOG" 2>/dev/null || true
  # What the engine said (refusals, descriptor shortage) goes beside it.
  [ -z "${SOAK_LOG:-}" ] || cat "$work/host.log" >"$SOAK_LOG.engine" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The first of PORTS consecutive free ports.
free_block() {
  python3 - "$PORTS" <<'PY'
import socket, sys
n = int(sys.argv[1])
# Below the ephemeral ports, where the connections of earlier runs wait out TIME_WAIT; the relay
# listens with SO_REUSEADDR, so the probe does too.
for base in range(22000, 29000, n):
    socks = []
    try:
        for p in range(base, base + n):
            s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p)); socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks: s.close()
    print(base); break
PY
}
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }
bg() { "$@" >>"$work/traffic.log" 2>&1 & pids+=($!); }

P_ORIGIN=$(free_port); P_UP=$(free_port); FIRST=$(free_block)
"$LOAD" origin "$P_ORIGIN" >"$work/origin.log" 2>&1 & pids+=($!)
"$LOAD" upstream "$P_UP" "$USER_NAME" >"$work/upstream.log" 2>&1 & pids+=($!)
wait_port "$P_ORIGIN"; wait_port "$P_UP"
python3 bench/soak/host.py "$BIN/libtarvelProxy.so" "$P_UP" "$USER_NAME" "$FIRST" "$PORTS" >"$work/host.log" 2>&1 &
HOST=$!; pids+=($HOST)
for _ in $(seq 100); do grep -q ready "$work/host.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/host.log" || { cat "$work/host.log" >&2; exit 1; }

end=$((SECONDS + SECS))
port_at() { echo $((FIRST + $1 % PORTS)); }
bg bash -c "i=0; while [ \$SECONDS -lt $SECS ]; do '$LOAD' bulk socks5 \$(($FIRST + i % $PORTS)) $P_ORIGIN 200000000; i=\$((i+7)); done"
for mode in get connect socks5; do
  bg bash -c "i=0; while [ \$SECONDS -lt $SECS ]; do '$LOAD' tx $mode \$(($FIRST + i % $PORTS)) $P_ORIGIN 4 2; i=\$((i+1)); done"
done
bg bash -c "i=0; while [ \$SECONDS -lt $((SECS - 50)) ]; do sleep 50 | '$LOAD' idle socks5 \$(($FIRST + i % $PORTS)) $P_ORIGIN 200; sleep 10; i=\$((i+3)); done"
bg python3 bench/soak/clients.py slow "$FIRST" "$PORTS" "$P_ORIGIN" "$SECS"
bg python3 bench/soak/clients.py garbage "$FIRST" "$PORTS" "$P_ORIGIN" "$SECS"
bg python3 bench/soak/clients.py departed "$FIRST" "$PORTS" "$P_ORIGIN" "$SECS"
bg python3 bench/soak/clients.py stalled "$FIRST" "$PORTS" "$P_ORIGIN" "$SECS"

echo "| s | RSS MiB | descriptors | threads |"
echo "|---:|---:|---:|---:|"
start=$SECONDS
samples="$work/samples"
while [ $SECONDS -lt $end ]; do
  t=$((SECONDS - start))
  rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$HOST/status")
  fds=$(ls "/proc/$HOST/fd" | wc -l)
  thr=$(awk '/^Threads/ {print $2}' "/proc/$HOST/status")
  echo "$t $rss $fds $thr" >>"$samples"
  echo "| $t | $rss | $fds | $thr |"
  sleep 10
done
# Let the last tunnels end, then one more sample: what the engine holds with no traffic.
for p in "${pids[@]}"; do [ "$p" = "$HOST" ] || kill "$p" 2>/dev/null || true; done
sleep 12
echo
echo "after the traffic stopped (12 s later): RSS $(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$HOST/status") MiB," \
  "$(ls "/proc/$HOST/fd" | wc -l) descriptors, $(awk '/^Threads/ {print $2}' "/proc/$HOST/status") threads"
awk -v w="$WARMUP" '
  $1 >= w { n++; if (!first) { r0 = $2; f0 = $3; t0 = $4; first = 1 }
            if ($2 > rmax) rmax = $2; if ($3 > fmax) fmax = $3; if ($4 > tmax) tmax = $4; r1 = $2; f1 = $3; t1 = $4 }
  END { printf "after %d s of warm-up (%d samples): RSS %.1f -> %.1f MiB (max %.1f), descriptors %d -> %d (max %d), threads %d -> %d (max %d)\n",
               w, n, r0, r1, rmax, f0, f1, fmax, t0, t1, tmax }' "$samples"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
