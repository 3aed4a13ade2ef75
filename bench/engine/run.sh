#!/usr/bin/env bash
# Measures the relay engine against references, in one run, on loopback:
#   direct     the client speaks SOCKS5 (with username/password) straight to the upstream: no hop
#   engine     libtarvelProxy.so (hosted by tarvel-engine-host) in front of the upstream
#   haproxy    haproxy in TCP mode in front of the upstream: a raw relay
#   tinyproxy  tinyproxy with the upstream as its authenticated SOCKS5 upstream (HTTP only)
# The upstream is our splice-based SOCKS5 server (tarvel-loadgen upstream), the origin our own.
# The hop runs on CPU 1, everything else on CPU 0; hop CPU comes from /proc/PID/stat.
#
# usage: scripts/bench-setup.sh; bench/engine/run.sh [BUILD_DIR] [SECONDS_PER_POINT]
#   environment: ROUNDS (3), BULK_BYTES (2000000000), IDLE (8000 tunnels), PARTS ("a b c")
# Prints the result tables (markdown) on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECS=${2:-5}
BIN=$(cd "$BUILD/bin" && pwd)
LOAD=$BIN/tarvel-loadgen
ulimit -n "$(ulimit -Hn)"
export TARVEL_BENCH_PASSWORD="pw-$RANDOM$RANDOM"
USER_NAME=bench
HOP_CPU=1
CLIENT_CPU=0
BULK_BYTES=${BULK_BYTES:-2000000000}
IDLE=${IDLE:-8000}
TICK=$(getconf CLK_TCK)

work=$(mktemp -d)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
start() { # start NAME CPU command...: runs in the background, remembers the pid under NAME
  local name=$1 cpu=$2; shift 2
  taskset -c "$cpu" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "PID_$name=$!"
}

P_ORIGIN=$(free_port); P_UP=$(free_port); P_ENGINE=$(free_port); P_HAPROXY=$(free_port); P_TINY=$(free_port)
start origin $CLIENT_CPU "$LOAD" origin "$P_ORIGIN"
start upstream $CLIENT_CPU "$LOAD" upstream "$P_UP" "$USER_NAME"
start engine $HOP_CPU "$BIN/tarvel-engine-host" "$BIN/libtarvelProxy.so" 127.0.0.1 "$P_ENGINE" 127.0.0.1 "$P_UP" "$USER_NAME"
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 9000
    nbthread 1
defaults
    mode tcp
    timeout connect 5s
    timeout client 600s
    timeout server 600s
frontend relay
    bind 127.0.0.1:$P_HAPROXY
    default_backend upstream
backend upstream
    server up 127.0.0.1:$P_UP
EOF
start haproxy $HOP_CPU haproxy -f "$work/haproxy.cfg" -db
cat >"$work/tinyproxy.conf" <<EOF
Port $P_TINY
Listen 127.0.0.1
Timeout 600
MaxClients 9000
LogLevel Critical
upstream socks5 $USER_NAME:$TARVEL_BENCH_PASSWORD@127.0.0.1:$P_UP
EOF
chmod 600 "$work/tinyproxy.conf"
start tinyproxy $HOP_CPU tinyproxy -d -c "$work/tinyproxy.conf"
for p in $P_ORIGIN $P_UP $P_ENGINE $P_HAPROXY $P_TINY; do wait_port "$p"; done

# hop name -> pid, proxy port, client mode for SOCKS5 and HTTP traffic
hop_pid() { case $1 in direct) echo "$PID_upstream" ;; engine) echo "$PID_engine" ;; haproxy) echo "$PID_haproxy" ;; tinyproxy) echo "$PID_tinyproxy" ;; esac; }
hop_port() { case $1 in direct) echo "$P_UP" ;; engine) echo "$P_ENGINE" ;; haproxy) echo "$P_HAPROXY" ;; tinyproxy) echo "$P_TINY" ;; esac; }
socks_mode() { case $1 in engine) echo socks5 ;; *) echo socks5auth ;; esac; }
load() { taskset -c $CLIENT_CPU "$LOAD" "$@"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

echo "## Machine"
echo
echo "- $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
echo "- $(haproxy -v | head -1); $(tinyproxy -v 2>&1 | head -1); $(g++ --version | head -1); file limit $(ulimit -n)"
echo "- hop pinned to CPU $HOP_CPU; client, upstream and origin on CPU $CLIENT_CPU; ${SECS}s per point"
echo

ROUNDS=${ROUNDS:-3}
PARTS=${PARTS:-a b c}
part() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }

# The machine may be busy with other work: every point is measured in ROUNDS rounds that take the
# hops in turn, and the median of each is reported.
if part a; then
echo "## (a) Bulk download, ${BULK_BYTES} bytes per run, median of $ROUNDS interleaved rounds"
echo
echo "| hop | mode | MB/s | hop CPU s per GB |"
echo "|---|---|---|---|"
bulk_hops="direct engine haproxy tinyproxy"
for _ in $(seq "$ROUNDS"); do
  for hop in $bulk_hops; do
    mode=$(socks_mode $hop); [ $hop = tinyproxy ] && mode=connect
    pid=$(hop_pid $hop); c0=$(cpu_ticks "$pid")
    out=$(load bulk "$mode" "$(hop_port $hop)" "$P_ORIGIN" "$BULK_BYTES" "$USER_NAME" || true)
    c1=$(cpu_ticks "$pid")
    echo "$out" | field mbps >>"$work/bulk-$hop.mbps"
    awk -v t=$((c1 - c0)) -v k="$TICK" -v b="$BULK_BYTES" 'BEGIN {printf "%.2f\n", t / k / (b / 1e9)}' >>"$work/bulk-$hop.cpu"
  done
done
for hop in $bulk_hops; do
  mode=$(socks_mode $hop); [ $hop = tinyproxy ] && mode=connect
  cpu=$(median <"$work/bulk-$hop.cpu"); [ $hop = direct ] && cpu="(upstream only)"
  echo "| $hop | $mode | $(median <"$work/bulk-$hop.mbps") | $cpu |"
done
echo

fi

if part b; then
echo "## (b) Transactions (new connection each, 2-byte page), ${SECS}s per point, median of $ROUNDS interleaved rounds"
echo
echo "| hop | mode | c | tps | p50 µs | p99 µs | hop CPU ms per 1,000 |"
echo "|---|---|---|---|---|---|---|"
pairs="direct:socks5auth engine:socks5 haproxy:socks5auth engine:connect tinyproxy:connect engine:get tinyproxy:get"
for c in 1 16 128; do
  for _ in $(seq "$ROUNDS"); do
    for pair in $pairs; do
      hop=${pair%%:*}; mode=${pair##*:}; key="$c-$hop-$mode"
      pid=$(hop_pid $hop); c0=$(cpu_ticks "$pid")
      out=$(load tx "$mode" "$(hop_port $hop)" "$P_ORIGIN" "$c" "$SECS" "$USER_NAME" || true)
      c1=$(cpu_ticks "$pid")
      count=$(echo "$out" | field count)
      for f in tps p50_us p99_us; do echo "$out" | field $f >>"$work/tx-$key.$f"; done
      awk -v t=$((c1 - c0)) -v k="$TICK" -v n="${count:-0}" 'BEGIN {if (n > 0) printf "%.0f\n", t / k * 1000 / n * 1000}' >>"$work/tx-$key.cpu"
    done
  done
  for pair in $pairs; do
    hop=${pair%%:*}; mode=${pair##*:}; key="$c-$hop-$mode"
    cpu=$(median <"$work/tx-$key.cpu"); [ $hop = direct ] && cpu="-"
    echo "| $hop | $mode | $c | $(median <"$work/tx-$key.tps") | $(median <"$work/tx-$key.p50_us") | $(median <"$work/tx-$key.p99_us") | $cpu |"
  done
done
echo

fi

part c || exit 0
echo "## (c) Resident memory per open idle tunnel, $IDLE tunnels"
echo
echo "| hop | mode | RSS before KiB | RSS with tunnels KiB | KiB per tunnel |"
echo "|---|---|---|---|---|"
for pair in engine:socks5 haproxy:socks5auth tinyproxy:connect; do
  hop=${pair%%:*}; mode=${pair##*:}
  pid=$(hop_pid $hop)
  before=$(rss_kib "$pid")
  mkfifo "$work/hold"
  taskset -c $CLIENT_CPU "$LOAD" idle "$mode" "$(hop_port $hop)" "$P_ORIGIN" "$IDLE" "$USER_NAME" <"$work/hold" >"$work/idle.out" 2>&1 &
  idle_pid=$!
  exec 9>"$work/hold"
  for _ in $(seq 3000); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$pid")
  opened=$(sed -n 's/ready \([0-9]*\)/\1/p' "$work/idle.out")
  exec 9>&-
  wait $idle_pid || true
  rm -f "$work/hold"
  per=$(awk -v a="$after" -v b="$before" -v n="${opened:-0}" 'BEGIN {if (n > 0) printf "%.2f", (a - b) / n; else print "-"}')
  echo "| $hop | $mode | $before | $after | $per (${opened:-0} open) |"
  sleep 2  # let the hop drop the closed tunnels before the next one
done
