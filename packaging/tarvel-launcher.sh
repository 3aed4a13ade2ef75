#!/bin/sh
# tarvel: starts the client from the user's own program folder, ~/.local/opt/tarvel.
#
# The client keeps its settings, saved forwards and log beside itself and updates itself in place,
# so it cannot run from the read-only folder the package installs (../lib/tarvel beside this
# script). Every user runs a copy instead: made on the first start, and refreshed from the package
# when the package holds a newer version than the copy reports. A copy that has updated itself
# past the package is kept. The user's own files there (config.dat, user.ini, data*.dat, log/)
# are never replaced.
set -eu

launcher=$(readlink -f "$0")
packaged=$(readlink -f "$(dirname "$launcher")/../lib/tarvel")
if [ -z "${HOME:-}" ]; then
    echo "tarvel: HOME is not set, so there is no folder to run the program from" >&2
    exit 1
fi
own="$HOME/.local/opt/tarvel"

# The version a program folder's client reports ("tarvel 1.0.0.5" gives 1.0.0.5); empty when it
# has none, cannot run, or does not answer within 10 seconds.
version_of() {
    [ -x "$1/tarvel" ] || return 0
    timeout 10 "$1/tarvel" --version 2>/dev/null </dev/null | sed -n '1s/^tarvel \([0-9][0-9A-Za-z.~+-]*\)$/\1/p' || true
}

mkdir -p "$own"
# One launcher at a time decides and copies (a login autostart and a click may meet).
exec 9<"$own"
flock 9

packaged_version=$(version_of "$packaged")
own_version=$(version_of "$own")
if [ -z "$own_version" ] ||
    { [ -n "$packaged_version" ] && dpkg --compare-versions "$packaged_version" gt "$own_version"; }; then
    # Files are replaced, not rewritten, so a copy that still runs keeps the files it has open.
    (cd "$packaged" && find . -mindepth 1 -maxdepth 1 ! -name config.dat ! -name user.ini \
        ! -name 'data*.dat' ! -name log -exec cp -R --remove-destination -t "$own" {} +)
    echo "tarvel: program folder $own set up from version ${packaged_version:-?}" >&2
fi
exec 9<&-

# The client's own restarts run the copy directly; autostart entries name this launcher so that a
# newer package is picked up at login too.
TARVEL_LAUNCHER=$launcher
export TARVEL_LAUNCHER
exec "$own/tarvel" "$@"
