#!/usr/bin/env bash
# The real calmhand binary under Xvfb: a first launch with "--quit" exits 0
# and writes nothing; an ordinary first launch asks for consent with its
# window shown and reports the preset chosen for the run; a second launch
# with "--quit" exits 0 and the first one finalises and exits 0: its crash
# marker gone, its session_end event queued (the service is unreachable) and
# the host's teardown lines written.
set -euo pipefail
bin=${1:?usage: binary_smoke.sh path/to/calmhand}
work=$(mktemp -d /tmp/calmhand-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
export CALMHAND_TELEMETRY_URL="https://127.0.0.1:9/api/telemetry/session" CALMHAND_FEEDBACK_URL="https://127.0.0.1:9/api/feedback"
export SMOKE_BIN="$bin" SMOKE_WORK="$work"

xvfb-run -a -s "-noreset -screen 0 1280x800x24" bash -c '
  set -u
  fail() { echo "FAIL: $*"; exit 1; }
  # Waits (bounded) until the file holds a line with the text.
  wait_for() { for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
  # Waits (bounded) for a process to end and gives its exit code.
  wait_end() { for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }; sleep 0.1; done; kill -9 "$1"; return 124; }
  app="$HOME/.local/share/app.calmhand.desktop"

  "$SMOKE_BIN" --quit >"$SMOKE_WORK/quit.log" 2>&1 || fail "first launch with --quit: exit code $?"
  # The program itself writes nothing; the window (made before the setup
  # step) may already have made its web view data folder.
  if [ -e "$app" ]; then
    extra=$(find "$app" -mindepth 1 -maxdepth 1 -not -name webview)
    [ -z "$extra" ] || fail "first launch with --quit wrote $extra"
  fi
  [ -e "$HOME/.local/share/CalmHand" ] && fail "first launch with --quit created the host data folder"

  # A preset chosen for the run (as scripts/run --preset does) is the one
  # the whole run reports, not only the one the host starts with.
  CALMHAND_SIM_PRESET=steady_strong "$SMOKE_BIN" >"$SMOKE_WORK/first.log" 2>"$SMOKE_WORK/first.err" &
  pid=$!
  wait_for "$SMOKE_WORK/first.log" "app://navigate \"consent\" sent, window shown" || fail "no consent request: $(cat "$SMOKE_WORK/first.log")"
  wait_for "$SMOKE_WORK/first.log" "host armed" || fail "the host never armed: $(cat "$SMOKE_WORK/first.log")"
  [ -f "$app/telemetry-outbox/active-session.json" ] || fail "no crash marker while running"
  grep -q "\"effectivePreset\":\"steady_strong\"" "$app/telemetry-outbox/active-session.json" ||
    fail "the run reports another preset: $(cat "$app/telemetry-outbox/active-session.json")"
  "$SMOKE_BIN" --quit >"$SMOKE_WORK/second.log" 2>&1 || fail "second launch with --quit: exit code $?"
  wait_end "$pid"; code=$?
  [ "$code" = 0 ] || fail "first instance exit code $code: $(cat "$SMOKE_WORK/first.log")"
  grep -q "exit: no running session, session_end queued, crash marker removed, host stopped and its writes done" \
    "$SMOKE_WORK/first.log" || fail "no complete finalisation: $(cat "$SMOKE_WORK/first.log")"
  [ -e "$app/telemetry-outbox/active-session.json" ] && fail "the crash marker is still there after a clean exit"
  grep -l "\"eventKind\":\"session_end\"" "$app"/telemetry-outbox/event-*.json >/dev/null 2>&1 ||
    fail "no session_end event in the outbox"
  grep -q "\"host-stopped\"" "$HOME/.local/share/CalmHand/diag.jsonl" ||
    fail "the host did not stop before the exit: $(cat "$HOME/.local/share/CalmHand/diag.jsonl")"
  echo "calmhand smoke: ok"
'
