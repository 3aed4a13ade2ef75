#!/usr/bin/env bash
# Installs Tarvel for this user from a source build, without root, or removes such an install.
#
#   scripts/install-user.sh [--build DIR] [--prefix DIR]
#   scripts/install-user.sh --uninstall [--prefix DIR]
#
# Install places:
#   the program folder   cmake --install DIR --prefix PREFIX (build/ and ~/.local/opt/tarvel unless told)
#   the menu entry       ${XDG_DATA_HOME:-~/.local/share}/applications/tarvel.desktop
#   the icons            ${XDG_DATA_HOME:-~/.local/share}/icons/hicolor/{scalable,256x256}/apps/tarvel.*
#   the user unit        ${XDG_DATA_HOME:-~/.local/share}/systemd/user/tarvel-headless.service
# and lists every file it placed, and every folder it made, in PREFIX/install_manifest.txt.
# --uninstall removes exactly what that list names (folders only when empty): the settings, saved
# forwards and log that the program keeps in its folder stay, and so does the folder with them.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build="$source_dir/build"
prefix="${HOME:?HOME is not set}/.local/opt/tarvel"
uninstall=0
while (($#)); do
  case $1 in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "install-user: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
prefix=$(realpath -m "$prefix")
data=${XDG_DATA_HOME:-}
[[ $data == /* ]] || data="$HOME/.local/share"
manifest="$prefix/install_manifest.txt"

if ((uninstall)); then
  [[ -f $manifest ]] || { echo "install-user: nothing to remove: no $manifest" >&2; exit 1; }
  mapfile -t placed <"$manifest"
  for path in "${placed[@]}"; do
    [[ -n $path && $path != */ ]] && rm -f -- "$path"
  done
  rm -f -- "$manifest"
  # Folders end in "/"; the longest (deepest) first.
  while IFS= read -r path; do
    rmdir -- "$path" 2>/dev/null || true
  done < <(printf '%s\n' "${placed[@]}" | grep '/$' | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
  if [[ -d $prefix ]]; then
    echo "install-user: removed; kept $prefix with the program's own files (settings, saved forwards, log)"
  else
    echo "install-user: removed"
  fi
  exit 0
fi

[[ -x $build/bin/tarvel ]] || { echo "install-user: no build in $build: build first (./run.sh or cmake --build)" >&2; exit 1; }
record=()

# Notes the folders that `mkdir -p $1` is about to make.
note_new_folders() {
  local dir=$1
  while [[ ! -e $dir ]]; do
    record+=("$dir/")
    dir=$(dirname "$dir")
  done
}

# One argument of a desktop entry's Exec line: quoted when it holds a reserved character, with
# " ` $ \ escaped inside the quotes, every % doubled, then a value's own escaping of "\".
desktop_exec() {
  local s=${1//'%'/'%%'}
  if [[ $s == *[[:space:]\"\'\\\<\>~\|\&\;\$\*\?#\(\)\`]* ]]; then
    s=${s//'\'/'\\'}; s=${s//'"'/'\"'}; s=${s//'`'/'\`'}; s=${s//'$'/'\$'}
    s="\"$s\""
  fi
  printf '%s' "${s//'\'/'\\'}"
}

# The program of a unit's ExecStart: quoted, with systemd's escapes for \ " % and $.
unit_exec() {
  local s=${1//'\'/'\\'}
  s=${s//'"'/'\"'}; s=${s//'%'/'%%'}; s=${s//'$'/'$$'}
  printf '"%s"' "$s"
}

# Writes a template of packaging/ with its @NAME@ fields filled in.
fill() {
  local text
  text=$(<"$source_dir/packaging/$1")
  text=${text//@TARVEL_DESKTOP_EXEC@/"$(desktop_exec "$prefix/tarvel")"}
  text=${text//@TARVEL_DESKTOP_TRYEXEC@/"${prefix//'\'/'\\'}/tarvel"}
  text=${text//@TARVEL_SERVICE_EXEC@/"$(unit_exec "$prefix/tarvel")"}
  printf '%s\n' "$text" >"$2"
}

# Places one file (from a template or copied) and records it.
place() {
  local how=$1 from=$2 to=$3
  note_new_folders "$(dirname "$to")"
  mkdir -p "$(dirname "$to")"
  if [[ $how == fill ]]; then fill "$from" "$to"; else install -m 0644 "$source_dir/packaging/$from" "$to"; fi
  record+=("$to")
}

# The program folder, and the folders below it that the install makes.
note_new_folders "$prefix"
mkdir -p "$prefix"
mapfile -t folders_before < <(find "$prefix" -type d)
# The files come from cmake's own report of this install ("-- Installing: PATH", "-- Up-to-date:
# PATH"); the build folder's install_manifest.txt belongs to whichever install ran last.
report=$(cmake --install "$build" --prefix "$prefix") || exit 1
mapfile -t installed < <(sed -n 's|/\./|/|g; s/^-- \(Installing\|Up-to-date\): //p' <<<"$report")
((${#installed[@]})) || { echo "install-user: cmake installed nothing from $build" >&2; exit 1; }
record+=("${installed[@]}")
while IFS= read -r dir; do
  record+=("$dir/")
done < <(comm -13 <(printf '%s\n' "${folders_before[@]}" | sort) <(find "$prefix" -type d | sort))

place fill tarvel.desktop.in "$data/applications/tarvel.desktop"
place copy tarvel.svg "$data/icons/hicolor/scalable/apps/tarvel.svg"
place copy tarvel.png "$data/icons/hicolor/256x256/apps/tarvel.png"
place fill tarvel-headless.service.in "$data/systemd/user/tarvel-headless.service"

# A second install over the first keeps the first one's list too.
if [[ -f $manifest ]]; then mapfile -t -O "${#record[@]}" record <"$manifest"; fi
printf '%s\n' "${record[@]}" | sort -u >"$manifest"

echo "install-user: installed $prefix/tarvel with its menu entry, icons and user unit"
echo "install-user: remove with: $0 --uninstall --prefix '$prefix'"
