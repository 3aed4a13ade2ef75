#!/usr/bin/env bash
# System calls the relay makes per transaction, by name: a count that does not depend on how busy
# the machine is, unlike CPU time. Each hop (this build's engine, and BASELINE_LIB when given) is
# traced with strace -c while the load generator runs COUNT transactions of each mode at c=1.
#   bench/engine/syscalls.sh [BUILD] [SECS]     env: BASELINE_LIB, MODES (default "socks5 connect get")
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${2:-3}
. bench/engine/common.sh

P_ORIGIN=$(free_port); P_UP=$(free_port)
"$LOAD" origin "$P_ORIGIN" >"$work/origin.log" 2>&1 & pids+=($!)
"$LOAD" upstream "$P_UP" "$USER_NAME" >"$work/upstream.log" 2>&1 & pids+=($!)
hops="engine:$BIN/libtarvelProxy.so${BASELINE_LIB:+ baseline:$BASELINE_LIB}"
for hop in $hops; do
  name=${hop%%:*}; lib=${hop#*:}
  mkdir -p "$work/$name"; cp "$lib" "$work/$name/libtarvelProxy.so"
  port=$(free_port)
  "$BIN/tarvel-engine-host" "$work/$name/libtarvelProxy.so" 127.0.0.1 "$port" 127.0.0.1 "$P_UP" "$USER_NAME" >"$work/$name.log" 2>&1 &
  pids+=($!); eval "PID_$name=$! PORT_$name=$port"
done
for p in $P_ORIGIN $P_UP $PORT_engine ${PORT_baseline:-}; do wait_port "$p"; done

echo "| hop | mode | transactions | system calls per transaction | the most frequent (per transaction) |"
echo "|---|---|---|---|---|"
for mode in ${MODES:-socks5 connect get}; do
  for hop in $hops; do
    name=${hop%%:*}; pid=$(eval echo "\$PID_$name"); port=$(eval echo "\$PORT_$name")
    strace -f -c -q -o "$work/trace" -p "$pid" & tracer=$!
    sleep 1  # attached to every thread before the first transaction
    out=$("$LOAD" tx "$mode" "$port" "$P_ORIGIN" 1 "$SECS" "$USER_NAME" || true)
    kill -INT $tracer; wait $tracer 2>/dev/null || true
    [ -n "${KEEP:-}" ] && cp "$work/trace" "$KEEP/$name-$mode.trace"
    n=$(echo "$out" | field count)
    # strace -c: "% time seconds usecs/call calls errors syscall", a total line last.
    total=$(awk '$NF == "total" {print $(NF-1) + 0; exit} ' "$work/trace")
    [ -z "$total" ] && total=$(awk '/total/ {print $3}' "$work/trace")
    top=$(awk -v n="$n" '/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ && $NF != "total" {calls = ($5 ~ /^[0-9]+$/ && NF == 6) ? $4 : $4; printf "%s %.2f\n", $NF, calls / n}' "$work/trace" |
      sort -k2 -nr | head -8 | awk '{printf "%s %s, ", $1, $2}' | sed 's/, $//')
    calls=$(awk '$NF == "total" {print $4}' "$work/trace")
    echo "| $name | $mode | $n | $(awk -v c="$calls" -v n="$n" 'BEGIN {printf "%.1f", c / n}') | $top |"
  done
done
