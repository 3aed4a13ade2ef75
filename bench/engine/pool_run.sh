#!/usr/bin/env bash
# Pool ports against a single relay port, in one run, on loopback (SOCKS5 clients, a new
# connection per transaction, a 2-byte page):
#   relay     one relay port (StartIp) to one upstream, the hop on CPU 1
#   pool-1up  a pool port (StartPool, rr) of 4 members that are all the relay's upstream, its
#             tunnels on one engine thread (pool_threads=1), the hop on CPU 1: what the pool's choice
#             and accounting cost against the relay, with the same upstream behind both
#   pool      the same pool over 4 upstreams (4 processes), the hop on CPU 1
#   pool-1t   the same pool with pool_threads=1, the hop free to use both CPUs
#   pool-2t   the same pool on 2 engine threads (pool_threads=2), the hop free to use both CPUs
# Load generator, upstreams and origin share CPU 0 for the first three; for the last two nothing is
# pinned (the machine has as many CPUs as it has). Then the cost of one choice
# (tarvel-pool-choice-bench), with one relayed connection's time from this run beside it.
#
# usage: bench/engine/pool_run.sh [BUILD_DIR] [SECONDS_PER_POINT]
#   environment: ROUNDS (3), CONCS ("16 128")
# Prints the result tables (markdown) on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${2:-5}
TICK=$(getconf CLK_TCK)
. bench/engine/common.sh
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }
ROUNDS=${ROUNDS:-3}
CONCS=${CONCS:-16 128}

start() { # start NAME CPUS command...: remembers the pid under NAME
  local name=$1 cpus=$2; shift 2
  taskset -c "$cpus" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "PID_${name//-/_}=$!"
}

engine_copy() { # engine_copy NAME POOL_THREADS: a copy of the library with its own config.dat
  mkdir -p "$work/$1"
  cp "$BIN/libtarvelProxy.so" "$work/$1/"
  printf '[Engine]\nmax_conns_per_peer=100000\npool_threads=%s\n' "$2" >"$work/$1/config.dat"
  echo "$work/$1/libtarvelProxy.so"
}
ALL_CPUS=0-$(($(nproc) - 1))

P_ORIGIN=$(free_port)
start origin 0 "$LOAD" origin "$P_ORIGIN"
ups=()
for i in 1 2 3 4; do
  p=$(free_port); ups+=("$p")
  start "upstream$i" 0 "$LOAD" upstream "$p" "$USER_NAME"
done
P_RELAY=$(free_port); P_POOLS=$(free_port); P_POOL=$(free_port); P_POOL1=$(free_port); P_POOL2=$(free_port)
start relay 1 "$BIN/tarvel-engine-host" "$(engine_copy relay 0)" 127.0.0.1 "$P_RELAY" 127.0.0.1 "${ups[0]}" "$USER_NAME"
start pool-1up 1 "$BIN/tarvel-engine-host" "$(engine_copy pool-1up 1)" --pool rr 127.0.0.1 "$P_POOLS" "$USER_NAME" "${ups[0]}" "${ups[0]}" "${ups[0]}" "${ups[0]}"
start pool 1 "$BIN/tarvel-engine-host" "$(engine_copy pool 1)" --pool rr 127.0.0.1 "$P_POOL" "$USER_NAME" "${ups[@]}"
start pool-1t "$ALL_CPUS" "$BIN/tarvel-engine-host" "$(engine_copy pool1t 1)" --pool rr 127.0.0.1 "$P_POOL1" "$USER_NAME" "${ups[@]}"
start pool-2t "$ALL_CPUS" "$BIN/tarvel-engine-host" "$(engine_copy pool2t 2)" --pool rr 127.0.0.1 "$P_POOL2" "$USER_NAME" "${ups[@]}"
for p in "$P_ORIGIN" "${ups[@]}" "$P_RELAY" "$P_POOLS" "$P_POOL" "$P_POOL1" "$P_POOL2"; do wait_port "$p"; done

hop_port() { case $1 in relay) echo "$P_RELAY" ;; pool-1up) echo "$P_POOLS" ;; pool) echo "$P_POOL" ;; pool-1t) echo "$P_POOL1" ;; pool-2t) echo "$P_POOL2" ;; esac; }
client_cpus() { case $1 in relay | pool | pool-1up) echo 0 ;; *) echo "$ALL_CPUS" ;; esac; }

echo "## Machine"
echo
echo "- $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); kernel $(uname -r); ${SECS}s per point, median of $ROUNDS interleaved rounds"
echo "- load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

hops="relay pool-1up pool pool-1t pool-2t"
# The machine may be busy with other work: the hops take turns, each round in another order, and
# the median of the rounds is reported. Hop CPU is read from /proc/PID/stat around each point.
for round in $(seq "$ROUNDS"); do
  order=$hops
  [ $((round % 2)) = 0 ] && order="pool-2t pool-1t pool pool-1up relay"
  for c in $CONCS; do
    for hop in $order; do
      pid=$(eval "echo \$PID_${hop//-/_}"); c0=$(cpu_ticks "$pid")
      out=$(taskset -c "$(client_cpus $hop)" "$LOAD" tx socks5 "$(hop_port $hop)" "$P_ORIGIN" "$c" "$SECS" || true)
      c1=$(cpu_ticks "$pid")
      echo "$out" | field tps >>"$work/$c-$hop.tps"
      echo "$out" | field errors >>"$work/$c-$hop.errors"
      count=$(echo "$out" | field count)
      awk -v t=$((c1 - c0)) -v k="$TICK" -v n="${count:-0}" 'BEGIN {if (n > 0) printf "%.0f\n", t / k * 1000 / n * 1000}' >>"$work/$c-$hop.cpu"
    done
  done
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
echo "## Transactions per second (SOCKS5, a new connection each)"
echo
echo "| c | relay | pool-1up | pool-1up / relay | pool | pool / relay | pool-1t | pool-2t | pool-2t / pool-1t | errors (all points) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for c in $CONCS; do
  for hop in $hops; do eval "t_${hop//-/_}=$(median <"$work/$c-$hop.tps")"; done
  errors=$(cat "$work"/$c-*.errors | awk '{s += $1} END {print s + 0}')
  echo "| $c | $t_relay | $t_pool_1up | $(ratio "$t_pool_1up" "$t_relay") | $t_pool | $(ratio "$t_pool" "$t_relay") | $t_pool_1t | $t_pool_2t | $(ratio "$t_pool_2t" "$t_pool_1t") | $errors |"
done
echo
echo "Hop CPU ms per 1,000 transactions (medians):"
echo
echo "| c | relay | pool-1up | pool | pool-1t | pool-2t |"
echo "|---|---|---|---|---|---|"
for c in $CONCS; do
  echo "| $c | $(median <"$work/$c-relay.cpu") | $(median <"$work/$c-pool-1up.cpu") | $(median <"$work/$c-pool.cpu") | $(median <"$work/$c-pool-1t.cpu") | $(median <"$work/$c-pool-2t.cpu") |"
done
echo
threads=$(for t in /proc/"$PID_pool_2t"/task/*; do
  [ "$(cat "$t/comm")" = tarvel-relay ] && awk -v k="$TICK" '{printf "%.1f s, ", ($14 + $15) / k}' "$t/stat"
done)
echo "- CPU of each engine thread of pool-2t over the whole run: ${threads%, }"
echo "- load average at the end: $LOAD_END"
echo

first_c=${CONCS%% *}
relay_tps=$(median <"$work/$first_c-relay.tps")
echo "## One choice of proxy (tarvel-pool-choice-bench), beside one relayed connection at c=$first_c (1 / its tps)"
echo
REFERENCE_NS=$(awk -v t="$relay_tps" 'BEGIN {if (t > 0) printf "%.0f", 1e9 / t; else print 0}') "$BIN/tarvel-pool-choice-bench"
