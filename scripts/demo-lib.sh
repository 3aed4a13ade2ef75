# shellcheck shell=bash
# Shell helpers of the ./run.sh demo (sourced, not run): the simulated service and the client's
# program folder under build/demo/, never in the user's home.

say() {
  if [ -t 2 ]; then printf '\033[1mrun.sh:\033[0m %s\n' "$*" >&2; else printf 'run.sh: %s\n' "$*" >&2; fi
}

# Copies the built programs into the demo program folder ($DEMO).
demo_prepare() {
  mkdir -p "$DEMO" "$DEMO/state" "$DEMO/cache"
  for f in tarvel libtarvelProxy.so libhttpServer.so crashreport; do
    if [ -e "$BIN/$f" ]; then cp -f "$BIN/$f" "$DEMO/$f"; fi
  done
  # Machine store and crash dumps of the demo stay beside it; the instance lock gets a private folder.
  export XDG_STATE_HOME="$DEMO/state" XDG_CACHE_HOME="$DEMO/cache"
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tarvel-demo-XXXXXX")"
  export XDG_RUNTIME_DIR
  # Relays of the demo listen on loopback only.
  export TARVEL_LOCAL_IP=127.0.0.1
}

# Starts tarvel-sim in a session of its own (Ctrl-C reaches only run.sh, which stops everything in
# order) and points the client at it. The simulator also ends by itself when this script's shell is
# gone, however it ended (a signal it cannot trap, a closed terminal).
sim_start() {
  # The listed proxies point at the simulator's upstream proxies: the same ports as in the last run
  # keep the forwards saved then working (when those ports are still free).
  local ports=()
  if [ -s "$DEMO/sim.ports" ]; then read -r -a ports <"$DEMO/sim.ports" || true; fi
  sim_launch "${ports[@]}" || { [ ${#ports[@]} -gt 0 ] && sim_launch; } || return 1
  local line; line="$(cat "$DEMO/sim.ready")"
  sim_value() { printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  SIM_API="$(sim_value api)"; SIM_ORIGIN="$(sim_value origin)"
  TARVEL_CA_FILE="$(sim_value ca)"
  export TARVEL_API_HOST="$SIM_API" TARVEL_CA_FILE
  echo "--socks5-port $(sim_value socks5 | sed 's/.*://') --http-port $(sim_value http | sed 's/.*://')" >"$DEMO/sim.ports"
  say "simulated service ready: API https://$SIM_API, a web page at http://$SIM_ORIGIN/"
  say "demo account: demo@tarvel.test, password demo1234"
}

sim_launch() {
  rm -f "$DEMO/sim.ready"
  setsid "$BIN/tarvel-sim" --ready-file "$DEMO/sim.ready" --exit-with-parent "$@" >"$DEMO/sim.log" 2>&1 </dev/null &
  SIM_PID=$!
  for _ in $(seq 150); do
    [ -s "$DEMO/sim.ready" ] && return 0
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$#" -eq 0 ]; then say "the simulated service did not start:"; cat "$DEMO/sim.log" >&2; fi
  kill -TERM "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=""
  return 1
}

sim_stop() {
  if [ -n "${SIM_PID:-}" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  SIM_PID=""
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
    case "$XDG_RUNTIME_DIR" in */tarvel-demo-*) rm -rf "$XDG_RUNTIME_DIR" ;; esac
  fi
}

# Waits up to $3 seconds until file $1 holds text $2 while process $4 lives.
wait_for_text() {
  for _ in $(seq $(( $3 * 10 ))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$4" 2>/dev/null || { grep -qF -- "$2" "$1" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
