#!/usr/bin/env bash
# Renders every window layout and menu, in Chinese and English, to PNG files.
#   scripts/screenshots.sh [OUT_DIR] [BUILD_DIR]
# OUT_DIR defaults to docs/screenshots, BUILD_DIR to build. Runs on Qt's offscreen platform, so
# no display is needed; Chinese needs a CJK font (fonts-wqy-microhei).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/docs/screenshots}"
build="${2:-$root/build}"
if [ ! -d "$build" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target layout-shot -j2 >/dev/null
if ! fc-list :lang=zh family 2>/dev/null | grep -q .; then
  echo "warning: no Chinese font installed; Chinese texts will show as boxes" >&2
fi
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/bin/layout-shot" "$out" "${@:3}"
