#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: asks apt only for what is missing, so a second run does nothing.
# With arguments it installs those packages instead of the project's list (the benchmark's set-up uses this).
set -euo pipefail

packages=(
  # build tools
  g++ cmake ninja-build pkg-config git ccache
  # libraries
  qt6-base-dev libcurl4-openssl-dev libssl-dev libjsoncpp-dev libboost1.74-dev
  libpugixml-dev libzip-dev zipcmp zipmerge ziptool
  # tests and demo
  libgtest-dev libgmock-dev xvfb xauth xdotool trayer fonts-wqy-microhei imagemagick
  microsocks tinyproxy curl
  # the metrics tests: promtool and a real Prometheus server (the package's own service is not used)
  prometheus
  # the window as a screen reader meets it: the desktop's accessibility bus and a reader of it, a
  # private D-Bus session for the test, and the X clipboard read from outside
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 dbus-daemon xclip
  # the package test: cpack's Depends (file, dpkg-shlibdeps) and the entry and metadata validators
  file dpkg-dev desktop-file-utils appstream
  # the system proxy switch against the real settings tools in a private store, and a real PAC engine
  libglib2.0-bin gsettings-desktop-schemas libkf5config-bin python3-pacparser
)
if [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
