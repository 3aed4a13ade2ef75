#!/usr/bin/env bash
# The window demo of ./run.sh: tarvel-sim with the demo account and the window client against it.
# When the window cannot be shown, says so and runs the headless demo instead. BIN and DEMO come
# from the environment (see run.sh).
set -euo pipefail
: "${BIN:?}" "${DEMO:?}"
# shellcheck source=scripts/demo-lib.sh
. "$(dirname "$0")/demo-lib.sh"

demo_prepare
sim_start
client=""
stop_all() {
  if [ -n "$client" ] && kill -0 "$client" 2>/dev/null; then kill -TERM "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; fi
  sim_stop
}
trap stop_all EXIT
trap 'exit 0' INT TERM
say "starting the window client $DEMO/tarvel; sign in with demo@tarvel.test / demo1234"
"$DEMO/tarvel" >"$DEMO/client.out" 2>&1 </dev/null &
client=$!
# A window that does not come up ends the program at once.
for _ in $(seq 30); do
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$client" 2>/dev/null; then
  status=0
  wait "$client" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$DEMO/client.out" >&2
    say "the window client cannot show a window here (status $status); running the headless demo instead"
    client=""
    sim_stop
    trap - EXIT
    exec "$(dirname "$0")/demo-headless.sh"
  fi
  exit 0
fi
say "close the window (or press Ctrl-C) to end the demo"
wait "$client" || true
