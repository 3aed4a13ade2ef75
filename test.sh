#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   ./test.sh                 release build (build/)
#   ./test.sh --sanitize      ASan + UBSan build (build-sanitize/)
#   ./test.sh --tsan          ThreadSanitizer build of the concurrency tests (build-tsan/)
#   ./test.sh --fuzz SECONDS  builds the fuzz targets with clang, ASan and UBSan (build-fuzz/) and
#                             runs each for SECONDS
set -euo pipefail
cd "$(dirname "$0")"

preset=release
case "${1:-}" in
  --sanitize) preset=sanitize ;;
  --tsan) preset=tsan ;;
  --fuzz)
    preset=fuzz
    seconds="${2:-}"
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 --fuzz SECONDS" >&2; exit 2; } ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--fuzz SECONDS]" >&2; exit 2 ;;
esac

if [ "$preset" = fuzz ]; then
  scripts/install-deps.sh
  # clang and its sanitizer and libFuzzer runtimes: only this mode needs them.
  scripts/install-deps.sh clang-14 libclang-rt-14-dev
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  # New inputs go to build-fuzz/corpus; the seeds in tests/fuzz/corpus stay as they are. A finding
  # is written to build-fuzz/findings/: add it to tests/fuzz/corpus/<target>/ with the fix, and
  # the normal suite replays it from then on.
  mkdir -p build-fuzz/findings
  for target in build-fuzz/fuzz/fuzz_*; do
    name=$(basename "$target")
    mkdir -p "build-fuzz/corpus/$name"
    echo "fuzz: $name for ${seconds}s"
    log="build-fuzz/$name.log"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$name-" "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "fuzz: $name found a fault (input in build-fuzz/findings/)" >&2
      exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  done
  exit 0
fi

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Tests start their own servers and Xvfb; a user's display must not leak in.
env -u DISPLAY -u WAYLAND_DISPLAY ctest --preset "$preset"
