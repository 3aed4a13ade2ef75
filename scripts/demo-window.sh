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
# Every running copy of the demo's client: the one started here and the copies it restarts itself
# into (after a sign-out, a sign-in elsewhere or an update), which are not children of this script.
# (-ef compares the files themselves, without a process per look; a process that has ended has no file.)
demo_clients() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$DEMO/tarvel" ]; then printf '%s\n' "${p#/proc/}"; fi
  done
}
stop_all() {
  local pids
  pids="$(demo_clients)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
      [ -n "$(demo_clients)" ] || break
      sleep 0.1
    done
    pids="$(demo_clients)"
    # shellcheck disable=SC2086
    if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; fi
  fi
  if [ -n "$client" ]; then wait "$client" 2>/dev/null || true; fi
  sim_stop
}
trap stop_all EXIT
trap 'exit 0' INT TERM HUP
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
fi
if [ -n "$(demo_clients)" ]; then say "close the window (or press Ctrl-C) to end the demo"; fi
wait "$client" 2>/dev/null || true
# A client that restarted itself runs on as a new copy: the demo and its service last as long as
# any copy does.
if [ -n "$(demo_clients)" ]; then
  say "the client restarted itself; the demo goes on with its new copy"
  while [ -n "$(demo_clients)" ]; do sleep 0.3; done
fi
