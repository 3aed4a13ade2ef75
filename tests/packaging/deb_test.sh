#!/usr/bin/env bash
# Makes the Debian package from the finished build (cpack into a temporary folder, nothing is
# installed) and checks what it holds:
#   - the program folder under /usr/lib/tarvel is exactly what `cmake --install` lays out, root's
#     and read-only; the launcher, desktop entry, icons, metadata and user unit are in their places,
#     and nothing else is in the package;
#   - Depends names the package of every shared library the packaged programs need;
#   - desktop-file-validate, appstreamcli and systemd-analyze accept what they check (each where
#     installed).
# Usage: deb_test.sh BUILD_DIR VERSION
build=$1 version=$2
source "$(dirname "$0")/test_lib.sh"

arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$work/out/tarvel_${version}_${arch}.deb"
[[ -f $deb ]] || { fail "no $deb; cpack made: $(ls "$work/out")"; finish; }

# ---- contents
dpkg-deb -c "$deb" >"$work/contents"
files=$(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$work/contents" | sort)
cmake --install "$build" --prefix "$work/folder" >/dev/null
program_folder=$(cd "$work/folder" && find . -type f -o -type l | sed 's|^\.|/usr/lib/tarvel|' | sort)
expected=$(printf '%s\n' "$program_folder" \
  /usr/bin/tarvel \
  /usr/share/applications/tarvel.desktop \
  /usr/share/icons/hicolor/scalable/apps/tarvel.svg \
  /usr/share/icons/hicolor/256x256/apps/tarvel.png \
  /usr/share/metainfo/example.tarvel.client.metainfo.xml \
  /usr/lib/systemd/user/tarvel-headless.service | sort)
check_eq "files of the package" "$expected" "$files"
for f in tarvel libtarvelProxy.so libhttpServer.so crashreport; do
  grep -qx "/usr/lib/tarvel/$f" <<<"$files" || fail "the program folder lacks $f"
done
# Owner root, nothing writable but by root; programs and libraries executable.
while read -r mode owner _ _ _ path; do
  [[ $owner == root/root ]] || fail "$path belongs to $owner"
  [[ ${mode:5:1} == - && ${mode:8:1} == - ]] || fail "$path is writable by others: $mode"
done <"$work/contents"
grep -Eq '^-rwxr-xr-x .* \./usr/lib/tarvel/tarvel$' "$work/contents" || fail "the client is not 0755"
grep -Eq '^-rwxr-xr-x .* \./usr/bin/tarvel$' "$work/contents" || fail "the launcher is not 0755"

# ---- control fields
check_eq "Package" tarvel "$(dpkg-deb -f "$deb" Package)"
check_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
check_eq "Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ ", $recommends," == *", fonts-wqy-microhei,"* ]] || fail "Recommends lacks fonts-wqy-microhei: $recommends"
# The names of the packages Depends lists, alternatives included.
depends_names=" $(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//' | tr '\n' ' ')"

# Every library a packaged ELF file needs comes from a package that Depends names (ours excepted).
dpkg-deb -x "$deb" "$work/root"
needed=$(find "$work/root" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print |
  xargs -r readelf -d | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort -u)
[[ -n $needed ]] || fail "no shared libraries found in the packaged programs"
for lib in $needed; do
  [[ -e $work/root/usr/lib/tarvel/$lib ]] && continue
  owners=$(dpkg -S "*/$lib" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/^ *//' | sort -u) || true
  [[ -n $owners ]] || { fail "no installed package ships $lib"; continue; }
  found=0
  for p in $owners; do [[ $depends_names == *" $p "* ]] && found=1; done
  ((found)) || fail "Depends names none of [$(echo $owners)] for $lib: $depends"
done
echo "Depends: $depends"
echo "Recommends: $recommends"

# ---- validators
if have desktop-file-validate; then
  desktop-file-validate "$work/root/usr/share/applications/tarvel.desktop" || fail "desktop-file-validate"
else
  echo "skipped: desktop-file-validate is not installed"
fi
if have appstreamcli; then
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/example.tarvel.client.metainfo.xml" ||
    fail "appstreamcli validate"
else
  echo "skipped: appstreamcli is not installed"
fi
if have systemd-analyze; then
  # verify wants the program of ExecStart to exist, and --root does not go with --user: the unit
  # is checked as packaged but for ExecStart, which names the launcher of the unpacked package.
  mkdir -p "$work/unit" "$work/runtime" && chmod 0700 "$work/runtime"
  grep -qx 'ExecStart=/usr/bin/tarvel --headless' "$work/root/usr/lib/systemd/user/tarvel-headless.service" ||
    fail "the unit does not start /usr/bin/tarvel --headless"
  sed "s|^ExecStart=/usr/bin/tarvel |ExecStart=$work/root/usr/bin/tarvel |" \
    "$work/root/usr/lib/systemd/user/tarvel-headless.service" >"$work/unit/tarvel-headless.service"
  XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user "$work/unit/tarvel-headless.service" ||
    fail "systemd-analyze verify"
else
  echo "skipped: systemd-analyze is not installed"
fi
finish
