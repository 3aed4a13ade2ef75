#!/usr/bin/env bash
# Measures the relay engine against references, in one run, on loopback:
#   direct     the client speaks SOCKS5 (with username/password) straight to the upstream: no hop
#   engine     libtarvelProxy.so (hosted by tarvel-engine-host) in front of the upstream
#   haproxy    haproxy in TCP mode in front of the upstream: a raw relay
#   tinyproxy  tinyproxy with the upstream as its authenticated SOCKS5 upstream (HTTP only)
#   baseline   (when BASELINE_LIB names another libtarvelProxy.so) that engine beside this one
# The upstream is our splice-based SOCKS5 server (tarvel-loadgen upstream), the origin our own.
# Part d instead puts microsocks (username/password) upstream of every hop and a file-server origin
# behind it (tarvel-loadgen fileorigin: head and body in two writes, keep-alive unless asked to
# close), and sends absolute-URI GETs with "Connection: close" and with keep-alive.
# The hop runs on CPU 1, everything else on CPU 0; hop CPU comes from /proc/PID/stat.
#
# usage: scripts/bench-setup.sh; bench/engine/run.sh [BUILD_DIR] [SECONDS_PER_POINT]
#   environment: ROUNDS (3), BULK_BYTES (2000000000), IDLE (8000 tunnels), PARTS ("a b c d"),
#                BASELINE_LIB (unset); for part b alone CONCS ("1 16 128") and PAIRS (hop:mode
#                pairs, e.g. "engine:socks5": the baseline's are added when it is set)
# Prints the result tables (markdown) on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${2:-5}
HOP_CPU=1
CLIENT_CPU=0
BULK_BYTES=${BULK_BYTES:-2000000000}
IDLE=${IDLE:-8000}
TICK=$(getconf CLK_TCK)

. bench/engine/common.sh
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
# Each engine is loaded from a folder of its own whose config.dat lets every client of this machine
# hold all the idle tunnels of part c (the relay caps the sessions of one peer per port); the
# other keys keep their defaults.
engine_copy() { # engine_copy NAME LIBRARY: prints the path of the copy
  mkdir -p "$work/$1"
  cp "$2" "$work/$1/libtarvelProxy.so"
  printf '[Engine]\nmax_conns_per_peer=%d\n' $((IDLE + 1000)) >"$work/$1/config.dat"
  echo "$work/$1/libtarvelProxy.so"
}
start engine $HOP_CPU "$BIN/tarvel-engine-host" "$(engine_copy engine-lib "$BIN/libtarvelProxy.so")" 127.0.0.1 "$P_ENGINE" 127.0.0.1 "$P_UP" "$USER_NAME"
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
ports="$P_ORIGIN $P_UP $P_ENGINE $P_HAPROXY $P_TINY"
if [ -n "${BASELINE_LIB:-}" ]; then
  P_BASE=$(free_port); ports="$ports $P_BASE"
  start baseline $HOP_CPU "$BIN/tarvel-engine-host" "$(engine_copy baseline-lib "$BASELINE_LIB")" 127.0.0.1 "$P_BASE" 127.0.0.1 "$P_UP" "$USER_NAME"
fi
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
ROUNDS=${ROUNDS:-3}
PARTS=${PARTS:-a b c d}
part() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
if part d; then
  # The same hops again, each in front of microsocks, and the file-server origin.
  P_FILE=$(free_port); P_MS=$(free_port); P_ENGINE_MS=$(free_port); P_HAPROXY_MS=$(free_port); P_TINY_MS=$(free_port)
  ports="$ports $P_FILE $P_MS $P_ENGINE_MS $P_HAPROXY_MS $P_TINY_MS"
  start fileorigin $CLIENT_CPU "$LOAD" fileorigin "$P_FILE"
  start microsocks $CLIENT_CPU microsocks -i 127.0.0.1 -p "$P_MS" -u "$USER_NAME" -P "$TARVEL_BENCH_PASSWORD"
  start engine_ms $HOP_CPU "$BIN/tarvel-engine-host" "$work/engine-lib/libtarvelProxy.so" 127.0.0.1 "$P_ENGINE_MS" 127.0.0.1 "$P_MS" "$USER_NAME"
  if [ -n "${BASELINE_LIB:-}" ]; then
    P_BASE_MS=$(free_port); ports="$ports $P_BASE_MS"
    start baseline_ms $HOP_CPU "$BIN/tarvel-engine-host" "$work/baseline-lib/libtarvelProxy.so" 127.0.0.1 "$P_BASE_MS" 127.0.0.1 "$P_MS" "$USER_NAME"
  fi
  sed -e "s/127.0.0.1:$P_HAPROXY\$/127.0.0.1:$P_HAPROXY_MS/" -e "s/127.0.0.1:$P_UP\$/127.0.0.1:$P_MS/" \
    "$work/haproxy.cfg" >"$work/haproxy_ms.cfg"
  start haproxy_ms $HOP_CPU haproxy -f "$work/haproxy_ms.cfg" -db
  sed -e "s/^Port .*/Port $P_TINY_MS/" -e "s/127.0.0.1:$P_UP\$/127.0.0.1:$P_MS/" "$work/tinyproxy.conf" >"$work/tinyproxy_ms.conf"
  chmod 600 "$work/tinyproxy_ms.conf"
  start tinyproxy_ms $HOP_CPU tinyproxy -d -c "$work/tinyproxy_ms.conf"
fi
for p in $ports; do wait_port "$p"; done

# hop name -> pid, proxy port, client mode for SOCKS5 and HTTP traffic. A hop name ending in _ms
# is the hop in front of microsocks (part d); direct_ms is microsocks itself.
hop_pid() { case $1 in direct) echo "$PID_upstream" ;; direct_ms) echo "$PID_microsocks" ;; *) eval "echo \$PID_$1" ;; esac; }
hop_port() {
  case $1 in
    direct) echo "$P_UP" ;; engine) echo "$P_ENGINE" ;; haproxy) echo "$P_HAPROXY" ;; tinyproxy) echo "$P_TINY" ;;
    baseline) echo "$P_BASE" ;; direct_ms) echo "$P_MS" ;; engine_ms) echo "$P_ENGINE_MS" ;;
    haproxy_ms) echo "$P_HAPROXY_MS" ;; tinyproxy_ms) echo "$P_TINY_MS" ;; baseline_ms) echo "$P_BASE_MS" ;;
  esac
}
socks_mode() { case $1 in engine* | baseline*) echo socks5 ;; *) echo socks5auth ;; esac; }
load() { taskset -c $CLIENT_CPU "$LOAD" "$@"; }

echo "## Machine"
echo
echo "- $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
echo "- $(haproxy -v | head -1); $(tinyproxy -v 2>&1 | head -1); $(g++ --version | head -1); file limit $(ulimit -n)"
echo "- hop pinned to CPU $HOP_CPU; client, upstream and origin on CPU $CLIENT_CPU; ${SECS}s per point"
echo "- load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)${BASELINE_LIB:+; baseline engine: $BASELINE_LIB}"
echo

median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }
# One transaction point: the load generator's COMMAND (tx or txka) through HOP; its rate, latencies
# and the hop's CPU per 1,000 transactions are added to the files of KEY.
measure_tx() { # measure_tx KEY HOP MODE COMMAND ORIGIN_PORT CONCURRENCY
  local key=$1 hop=$2 mode=$3 pid c0 c1 out count f
  pid=$(hop_pid "$hop"); c0=$(cpu_ticks "$pid")
  out=$(load "$4" "$mode" "$(hop_port "$hop")" "$5" "$6" "$SECS" "$USER_NAME" || true)
  c1=$(cpu_ticks "$pid")
  count=$(echo "$out" | field count)
  for f in tps p50_us p99_us; do echo "$out" | field $f >>"$work/tx-$key.$f"; done
  awk -v t=$((c1 - c0)) -v k="$TICK" -v n="${count:-0}" 'BEGIN {if (n > 0) printf "%.0f\n", t / k * 1000 / n * 1000}' >>"$work/tx-$key.cpu"
}
# The medians of KEY's points: "tps | p50 | p99".
tx_cells() { echo "$(median <"$work/tx-$1.tps") | $(median <"$work/tx-$1.p50_us") | $(median <"$work/tx-$1.p99_us")"; }

# The machine may be busy with other work: every point is measured in ROUNDS rounds that take the
# hops in turn, and the median of each is reported.
if part a; then
echo "## (a) Bulk download, ${BULK_BYTES} bytes per run, median of $ROUNDS interleaved rounds"
echo
echo "| hop | mode | MB/s | hop CPU s per GB |"
echo "|---|---|---|---|"
bulk_hops="direct engine haproxy tinyproxy${BASELINE_LIB:+ baseline}"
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
pairs=${PAIRS:-"direct:socks5auth engine:socks5 haproxy:socks5auth engine:connect tinyproxy:connect engine:get tinyproxy:get"}
[ -n "${BASELINE_LIB:-}" ] && pairs="$pairs baseline:socks5 baseline:connect baseline:get"
for c in ${CONCS:-1 16 128}; do
  for _ in $(seq "$ROUNDS"); do
    for pair in $pairs; do
      hop=${pair%%:*}; mode=${pair##*:}
      measure_tx "$c-$hop-$mode" "$hop" "$mode" tx "$P_ORIGIN" "$c"
    done
  done
  for pair in $pairs; do
    hop=${pair%%:*}; mode=${pair##*:}; key="$c-$hop-$mode"
    cpu=$(median <"$work/tx-$key.cpu"); [ $hop = direct ] && cpu="-"
    echo "| $hop | $mode | $c | $(tx_cells "$key") | $cpu |"
  done
done
echo

fi

if part d; then
echo "## (d) Absolute-URI GETs through microsocks to a file-server origin (1 KiB page, head and body in two writes), ${SECS}s per point, median of $ROUNDS interleaved rounds"
echo
echo "close: a new connection per transaction with \"Connection: close\"; keep-alive: each client connection asks again and again"
echo
echo "| hop | mode | connection | c | tps | p50 µs | p99 µs | hop CPU ms per 1,000 |"
echo "|---|---|---|---|---|---|---|---|"
pairs="direct_ms:socks5auth engine_ms:socks5 haproxy_ms:socks5auth engine_ms:get tinyproxy_ms:get"
[ -n "${BASELINE_LIB:-}" ] && pairs="$pairs baseline_ms:socks5 baseline_ms:get"
for c in 1 16; do
  for _ in $(seq "$ROUNDS"); do
    for conn in tx txka; do
      for pair in $pairs; do
        hop=${pair%%:*}; mode=${pair##*:}
        measure_tx "d-$c-$conn-$hop-$mode" "$hop" "$mode" $conn "$P_FILE" "$c"
      done
    done
  done
  for conn in tx txka; do
    for pair in $pairs; do
      hop=${pair%%:*}; mode=${pair##*:}; key="d-$c-$conn-$hop-$mode"
      cpu=$(median <"$work/tx-$key.cpu"); [ $hop = direct_ms ] && cpu="(microsocks)"
      label=close; [ $conn = txka ] && label=keep-alive
      echo "| ${hop%_ms} | $mode | $label | $c | $(tx_cells "$key") | $cpu |"
    done
  done
done
echo

fi

part c || exit 0
echo "## (c) Resident memory per open idle tunnel, $IDLE tunnels"
echo
echo "| hop | mode | RSS before KiB | RSS with tunnels KiB | KiB per tunnel |"
echo "|---|---|---|---|---|"
for pair in engine:socks5 haproxy:socks5auth tinyproxy:connect${BASELINE_LIB:+ baseline:socks5}; do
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
