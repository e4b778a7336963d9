#!/usr/bin/env bash
# Runs one Windows test program under Wine in a throw-away prefix, without
# a display, bounded in time; its exit code is the test's.
#
#   run_exe.sh PROGRAM_EXE [ARGS...]
set -euo pipefail
exe="$1"
shift
if [ ! -f "${exe}" ]; then
  echo "run_exe: ${exe} is missing; build the windows preset first" >&2
  exit 1
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "${wine}" ] || wine="$(command -v wine64 || command -v wine)"
[ -x "${wineserver}" ] || wineserver="$(command -v wineserver64 || command -v wineserver)"
work="$(mktemp -d)"
export WINEPREFIX="${work}/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  "${wineserver}" -k >/dev/null 2>&1 || true
  rm -rf "${work}"
}
trap cleanup EXIT
timeout 300 "${wine}" wineboot --init >/dev/null 2>&1 || true
timeout 300 "${wine}" "${exe}" "$@"
