# Shared by the packaging tests: a temporary folder removed at exit, and checks that count failures.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-packaging-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() {  # what, expected, actual
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}
have() { command -v "$1" >/dev/null 2>&1; }
finish() {
  if ((failures)); then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}
