#!/usr/bin/env bash
# The headless demo: tarvel-sim with the demo account, `tarvel --headless` signed in, a local API
# request for two proxies, one page fetched with curl through the first port, then serving until
# Ctrl-C. Run by ./run.sh after the build; BIN (the build's bin folder) and DEMO (the demo program
# folder) come from the environment.
set -euo pipefail
: "${BIN:?}" "${DEMO:?}"
# shellcheck source=scripts/demo-lib.sh
. "$(dirname "$0")/demo-lib.sh"

CLIENT_PID=""
finish() {
  trap - INT TERM EXIT
  local status=0
  if [ -n "$CLIENT_PID" ]; then
    if kill -0 "$CLIENT_PID" 2>/dev/null; then
      say "stopping the client (SIGTERM: it signs out)"
      kill -TERM "$CLIENT_PID" 2>/dev/null || true
    fi
    wait "$CLIENT_PID" 2>/dev/null || status=$?
    sleep 0.3  # the client's last lines reach the terminal first
    say "the client ended with status $status"
  fi
  if [ -n "${TAIL_PID:-}" ]; then kill "$TAIL_PID" 2>/dev/null || true; fi
  sim_stop
}
trap 'finish; exit 0' INT TERM
trap finish EXIT

demo_prepare
sim_start

args=(--headless)
if [ -z "$(cat "$DEMO/user.ini" 2>/dev/null)" ]; then
  say "first run: signing in with --email, the password from TARVEL_PASSWORD, remembered in $DEMO/user.ini"
  args+=(--email demo@tarvel.test --remember)
  export TARVEL_PASSWORD=demo1234
else
  say "signing in with the sign-in remembered in $DEMO/user.ini; the forwards saved earlier come back"
  unset TARVEL_PASSWORD
fi
say "starting: $DEMO/tarvel ${args[*]}"
: >"$DEMO/client.out"
setsid "$DEMO/tarvel" "${args[@]}" >"$DEMO/client.out" 2>&1 </dev/null &
CLIENT_PID=$!
tail -n +1 -f "$DEMO/client.out" >&2 &
TAIL_PID=$!

if ! wait_for_text "$DEMO/client.out" "tarvel: ready:" 60 "$CLIENT_PID"; then
  say "the headless client did not get ready; its output is above"
  exit 1
fi
unset TARVEL_PASSWORD
api_port="$(sed -n 's/.*ready: local API at http:\/\/[0-9.]*:\([0-9]*\)\/.*/\1/p' "$DEMO/client.out" | head -n1)"
url="http://127.0.0.1:$api_port/api/get_ip_list?num=2&type=txt"
say "asking the local API for two proxies: curl '$url'"
ports="$(curl -sS --max-time 60 "$url")"
printf '%s\n' "$ports" | sed 's/^/    /' >&2
first="$(printf '%s\n' "$ports" | head -n1)"
case "$first" in
  *:[0-9]*) ;;
  *) say "the local API gave no port"; exit 1 ;;
esac
say "fetching http://$SIM_ORIGIN/ through the first port: curl -x http://$first http://$SIM_ORIGIN/"
response="$(curl -sS -i --max-time 30 -x "http://$first" "http://$SIM_ORIGIN/")"
status_line="$(printf '%s\n' "$response" | head -n1 | tr -d '\r')"
say "status line: $status_line"
say "page: $(printf '%s\n' "$response" | tail -n1)"
restored="$(sed -n 's/^tarvel: restored \([0-9.]*:[0-9]*\) -> .*/\1/p' "$DEMO/client.out" | head -n1)"
if [ -n "$restored" ]; then
  say "and through $restored, a forward restored from the last run: $(curl -sS -i --max-time 30 -x "http://$restored" "http://$SIM_ORIGIN/" | head -n1 | tr -d '\r')"
fi
say "serving on: other programs can use the ports above or the local API at http://127.0.0.1:$api_port/; Ctrl-C ends the demo"
wait "$CLIENT_PID" || true
