#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   ./test.sh             release build (build/)
#   ./test.sh --sanitize  ASan + UBSan build (build-sanitize/)
#   ./test.sh --tsan      ThreadSanitizer build of the concurrency tests (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")"

preset=release
case "${1:-}" in
  --sanitize) preset=sanitize ;;
  --tsan) preset=tsan ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Tests start their own servers and Xvfb; a user's display must not leak in.
env -u DISPLAY -u WAYLAND_DISPLAY ctest --preset "$preset"
