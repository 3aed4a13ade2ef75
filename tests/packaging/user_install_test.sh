#!/usr/bin/env bash
# scripts/install-user.sh in a temporary HOME, into a prefix whose path has a blank: the program
# folder runs, the menu entry and the user unit name it and pass their validators (where
# installed); a second install changes nothing of the user's files; --uninstall leaves exactly the
# files the program made itself.
# Usage: user_install_test.sh BUILD_DIR SOURCE_DIR
build=$1 source_dir=$2
source "$(dirname "$0")/test_lib.sh"

export HOME="$work/home"
unset XDG_DATA_HOME
mkdir -p "$HOME"
prefix="$HOME/my apps/tarvel"
data="$HOME/.local/share"
script="$source_dir/scripts/install-user.sh"

"$script" --build "$build" --prefix "$prefix" >/dev/null
check_eq "installed client" "$("$build/bin/tarvel" --version)" "$("$prefix/tarvel" --version)"
entry="$data/applications/tarvel.desktop"
unit="$data/systemd/user/tarvel-headless.service"
for f in "$entry" "$unit" "$data/icons/hicolor/scalable/apps/tarvel.svg" "$data/icons/hicolor/256x256/apps/tarvel.png"; do
  [[ -f $f ]] || fail "not placed: $f"
done
check_eq "Exec of the menu entry" "Exec=\"$prefix/tarvel\"" "$(grep '^Exec=' "$entry")"
check_eq "TryExec of the menu entry" "TryExec=$prefix/tarvel" "$(grep '^TryExec=' "$entry")"
check_eq "ExecStart of the unit" "ExecStart=\"$prefix/tarvel\" --headless" "$(grep '^ExecStart=' "$unit")"
if have desktop-file-validate; then desktop-file-validate "$entry" || fail "desktop-file-validate"; fi
if have systemd-analyze; then
  mkdir -p "$work/runtime" && chmod 0700 "$work/runtime"
  XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user "$unit" || fail "systemd-analyze verify"
fi

# The program's own files, then a second install over the first.
printf '[PortNumber]\nn=2000\n' >"$prefix/config.dat"
mkdir -p "$prefix/log" && printf 'line\n' >"$prefix/log/today.log"
"$script" --build "$build" --prefix "$prefix" >/dev/null
check_eq "config.dat after a second install" "$(printf '[PortNumber]\nn=2000')" "$(cat "$prefix/config.dat")"

"$script" --uninstall --prefix "$prefix" >/dev/null
left=$(cd "$HOME" && find . -mindepth 1 | sort)
expected=$(printf '%s\n' "./my apps" "./my apps/tarvel" "./my apps/tarvel/config.dat" \
  "./my apps/tarvel/log" "./my apps/tarvel/log/today.log")
check_eq "left after --uninstall" "$expected" "$left"

# Without files of the program's own, nothing is left at all.
rm -rf "$HOME/my apps"
"$script" --build "$build" --prefix "$prefix" >/dev/null
"$script" --uninstall --prefix "$prefix" >/dev/null
left=$(cd "$HOME" && find . -mindepth 1 | sort)
check_eq "left after an install and --uninstall" "" "$left"
finish
