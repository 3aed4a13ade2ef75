#!/usr/bin/env bash
# Installs the reference relays the engine benchmark compares against (haproxy, tinyproxy) and the
# tools it uses (taskset from util-linux, python3 for free ports). Tests never need these.
# The fast upstream and the origin are our own (bench/engine, tarvel-loadgen).
set -euo pipefail

"$(dirname "$0")/install-deps.sh" haproxy tinyproxy util-linux python3 procps
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# The packages start system services on ports of their own; the benchmark runs its own copies.
for s in haproxy tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now "$s" >/dev/null 2>&1 || true
  fi
done
