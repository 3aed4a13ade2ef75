# Shared by the engine benchmarks (sourced from the repository's root, with the build folder as
# the first argument): the build's programs, a work folder and the processes started, both gone at
# exit; free ports; waiting for a port; a field of the load generator's output; the upstream's user
# and a fresh password for it (in the environment, never on a command line); all the files the
# process may open.
BUILD=${1:-build}
ulimit -n "$(ulimit -Hn)"
export TARVEL_BENCH_PASSWORD="pw-$RANDOM$RANDOM"
USER_NAME=bench
BIN=$(cd "$BUILD/bin" && pwd)
LOAD=$BIN/tarvel-loadgen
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
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
