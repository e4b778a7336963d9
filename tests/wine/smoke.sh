#!/usr/bin/env bash
# One smoke run of the Windows host under Wine: a throw-away prefix, a
# virtual X display, the host runner fed a scenario's commands, and the
# scenario's checks on what it printed. Timings under Wine mean nothing, so
# scenarios wait for states and check behaviour only.
#
#   smoke.sh RUNNER_EXE SCENARIO
set -euo pipefail

# Waits until FILE holds a line matching PATTERN, up to BOUND seconds: the
# signal of another process. False (and the reason in setup-failed) when it
# never comes or, with a PID, when that process ended first.
wait_for_line() {
  local file="$1" pattern="$2" bound="$3" what="$4" pid="${5:-}"
  local deadline=$((SECONDS + bound))
  until grep -Eq -- "${pattern}" "${file}" 2>/dev/null; do
    if [ -n "${pid}" ] && ! kill -0 "${pid}" 2>/dev/null; then
      grep -Eq -- "${pattern}" "${file}" 2>/dev/null && return 0
      echo "${what} ended before it signalled ($(tr '\n' ' ' <"${file}" 2>/dev/null))" >"${SMOKE_WORK}/setup-failed"
      return 1
    fi
    if [ "${SECONDS}" -ge "${deadline}" ]; then
      echo "${what} did not signal within ${bound} s" >"${SMOKE_WORK}/setup-failed"
      return 1
    fi
    sleep 0.1
  done
}

runner="$1"
scenario="$2"
here="$(cd "$(dirname "$0")" && pwd)"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "${wine}" ] || wine="$(command -v wine64 || command -v wine)"
[ -x "${wineserver}" ] || wineserver="$(command -v wineserver64 || command -v wineserver)"
export wine wineserver runner

# shellcheck source=/dev/null
source "${here}/scenarios/${scenario}.sh"

if [ "${3:-}" = "--inside-display" ]; then
  # Runs under xvfb-run: everything of one run shares one display and one
  # wineserver.
  "${wine}" wineboot --init >/dev/null 2>&1 || true
  "${wineserver}" -w >/dev/null 2>&1 || true
  if declare -f before_runner >/dev/null; then
    if ! before_runner; then
      # The scenario's set-up never came about: no runner, and the outer
      # run reports why.
      exit 0
    fi
  fi
  commands | "${wine}" "${runner}" >"${SMOKE_WORK}/out.txt" 2>"${SMOKE_WORK}/err.txt" || true
  exit 0
fi

if [ ! -f "${runner}" ]; then
  echo "smoke: ${runner} is missing; build the windows preset first" >&2
  exit 1
fi

SMOKE_WORK="$(mktemp -d)"
export SMOKE_WORK
export WINEPREFIX="${SMOKE_WORK}/prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: the prefix has no network and needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "${wineserver}" -k >/dev/null 2>&1 || true
  rm -rf "${SMOKE_WORK}"
}
trap cleanup EXIT

# Generous: a loaded 2-core machine can take minutes to boot a prefix.
if ! timeout 540 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "${runner}" "${scenario}" --inside-display; then
  echo "smoke: the run did not finish in time" >&2
fi

if [ -s "${SMOKE_WORK}/setup-failed" ]; then
  echo "smoke: ${scenario}: $(cat "${SMOKE_WORK}/setup-failed")" >&2
  exit 1
fi

echo "--- runner output (${scenario})"
cat "${SMOKE_WORK}/out.txt" 2>/dev/null || true
echo "---"

failed=0
while IFS= read -r pattern; do
  [ -z "${pattern}" ] && continue
  if ! grep -Eq -- "${pattern}" "${SMOKE_WORK}/out.txt" 2>/dev/null; then
    echo "smoke: expected a line matching: ${pattern}" >&2
    failed=1
  fi
done < <(expect_lines)
if declare -f reject_lines >/dev/null; then
  while IFS= read -r pattern; do
    [ -z "${pattern}" ] && continue
    if grep -Eq -- "${pattern}" "${SMOKE_WORK}/out.txt" 2>/dev/null; then
      echo "smoke: unexpected line matching: ${pattern}" >&2
      failed=1
    fi
  done < <(reject_lines)
fi
if [ "${failed}" -ne 0 ]; then
  echo "--- stderr (last lines)"
  tail -n 40 "${SMOKE_WORK}/err.txt" 2>/dev/null || true
  exit 1
fi
echo "smoke: ${scenario} passed"
