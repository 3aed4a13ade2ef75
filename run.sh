#!/usr/bin/env bash
# Installs what is missing, builds, and shows the client against a local simulated service with a
# demo account (demo@tarvel.test / demo1234):
#   - with a display ($DISPLAY or $WAYLAND_DISPLAY): the window client;
#   - without one (or with --headless): `tarvel --headless` and a scripted demo of the local API,
#     serving on until Ctrl-C.
# The demo's program folder (programs, config.dat, user.ini, saved forwards, log) is build/demo/.
set -euo pipefail
cd "$(dirname "$0")"

mode=auto
case "${1:-}" in
  --headless) mode=headless ;;
  "") ;;
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--headless]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

export BIN="$PWD/build/bin" DEMO="$PWD/build/demo"
if [ "$mode" = auto ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode=headless
fi
if [ "$mode" = headless ]; then
  exec scripts/demo-headless.sh
fi
exec scripts/demo-window.sh
