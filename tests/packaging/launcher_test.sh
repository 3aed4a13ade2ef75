#!/usr/bin/env bash
# The package's launcher (/usr/bin/tarvel) laid out as the package lays it out: the built program
# folder installed to usr/lib/tarvel and the launcher at usr/bin/tarvel of a temporary root, a
# temporary HOME. Checks the user's program folder it makes, that it refreshes a copy older than
# the package and keeps one that is newer (versions compared as versions: 1.0.0.10 is newer than
# 1.0.0.5), and that the user's files survive a refresh.
# Usage: launcher_test.sh BUILD_DIR SOURCE_DIR
build=$1 source_dir=$2
source "$(dirname "$0")/test_lib.sh"

root="$work/root"
cmake --install "$build" --prefix "$root/usr/lib/tarvel" >/dev/null
install -D -m 0755 "$source_dir/packaging/tarvel-launcher.sh" "$root/usr/bin/tarvel"
chmod -R a-w "$root/usr/lib/tarvel"
export HOME="$work/home"
mkdir -p "$HOME"
own="$HOME/.local/opt/tarvel"
launcher="$root/usr/bin/tarvel"
packaged_version=$("$root/usr/lib/tarvel/tarvel" --version)
packaged_listing() { (cd "$root/usr/lib/tarvel" && find . -printf '%p %s %T@\n' | sort); }
packaged_before=$(packaged_listing)

# First start: the user's folder is made, holds every packaged file and runs.
check_eq "first start" "$packaged_version" "$("$launcher" --version 2>/dev/null)"
for f in $(cd "$root/usr/lib/tarvel" && find . -type f); do
  cmp -s "$root/usr/lib/tarvel/$f" "$own/$f" || fail "first start: $f differs from the package"
  [[ -w $own/$f ]] || fail "first start: $f is not writable by its user"
done

# The user's own files, which no refresh may touch.
printf '[LOGIN]\nH=0\n' >"$own/config.dat"
printf 'ABCDEF=0123\n' >"$own/user.ini"
printf 'forwards\n' >"$own/data1A2B.dat"
mkdir -p "$own/log" && printf 'line\n' >"$own/log/2026-01-01.log"
user_files() { (cd "$own" && cat config.dat user.ini data1A2B.dat log/2026-01-01.log); }
before=$(user_files)

# A stand-in for the client of another version in the user's folder: says its version, and when
# run otherwise, what it was started with.
stand_in() {
  rm -f "$own/tarvel"
  cat >"$own/tarvel" <<EOF
#!/bin/sh
if [ "\$1" = --version ]; then [ -n "$1" ] && echo "tarvel $1"; exit 0; fi
echo "stand-in \$* \$TARVEL_LAUNCHER"
EOF
  chmod 0755 "$own/tarvel"
}

# user's version | the launcher replaces the user's copy
cases=(
  "1.0.0.4|yes"
  "1.0.0.10|no"
  "99|no"
  "|yes"
  "${packaged_version#tarvel }|no"
  "0.9.9.9|yes"
)
for c in "${cases[@]}"; do
  v=${c%|*} replaced=${c#*|}
  stand_in "$v"
  out=$("$launcher" --version 2>/dev/null) || fail "the launcher failed with a copy of version '$v'"
  if [[ $replaced == yes ]]; then
    cmp -s "$root/usr/lib/tarvel/tarvel" "$own/tarvel" || fail "a copy of version '$v' was not refreshed"
    check_eq "refreshed copy of '$v' runs" "$packaged_version" "$out"
  else
    ! cmp -s "$root/usr/lib/tarvel/tarvel" "$own/tarvel" || fail "a copy of version '$v' was replaced"
    check_eq "copy of version '$v' kept and run" "tarvel $v" "$out"
  fi
  check_eq "user's files after version '$v'" "$before" "$(user_files)"
done

# The launcher passes its arguments on and names itself to the client (for autostart entries).
stand_in 9.9
check_eq "arguments and TARVEL_LAUNCHER" "stand-in run me $launcher" "$("$launcher" run me 2>/dev/null)"

# A refresh replaces files instead of writing into them: a running copy keeps its open file.
stand_in 1.0.0.1
exec 8<"$own/tarvel"
"$launcher" --version >/dev/null 2>&1
grep -q stand-in /proc/self/fd/8 || fail "the refresh wrote into the old program file"
exec 8<&-
check_eq "the packaged folder after every start" "$packaged_before" "$(packaged_listing)"
finish
