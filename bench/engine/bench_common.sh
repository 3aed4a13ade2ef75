# What the engine's benchmark scripts share: sourced by run.sh and pool_run.sh from the source
# tree's root, with the build folder and the seconds per point as their arguments. Sets BUILD, SECS,
# BIN, LOAD, USER_NAME and a fresh TARVEL_BENCH_PASSWORD, raises the file limit, makes a work
# folder that goes at exit with the processes whose pids are added to pids, and defines the helpers
# below.
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-5}
BIN=$(cd "$BUILD/bin" && pwd)
LOAD=$BIN/tarvel-loadgen
ulimit -n "$(ulimit -Hn)"
export TARVEL_BENCH_PASSWORD="pw-$RANDOM$RANDOM"
USER_NAME=bench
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
# The number after "NAME=" in the load generator's output line.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }
