#!/usr/bin/env bash
# Installs the reference relays the engine benchmark compares against (haproxy, tinyproxy) and the
# tools it uses (taskset from util-linux, python3 for free ports). Tests never need these.
# The fast upstream and the origin are our own (bench/engine, tarvel-loadgen).
set -euo pipefail

packages=(haproxy tinyproxy util-linux python3 procps)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "bench-setup: everything is installed"
  exit 0
fi
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The packages start system services on ports of their own; the benchmark runs its own copies.
for s in haproxy tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now "$s" >/dev/null 2>&1 || true
  fi
done
echo "bench-setup: installed ${missing[*]}"
