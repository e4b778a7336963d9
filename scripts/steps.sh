# shellcheck shell=bash
# Shared by scripts/run, scripts/test and scripts/bootstrap (sourced, not run):
# each step says what it does before it starts and how long it took after,
# so that a slow step never looks like a hung one, and a failing step names
# itself and shows the output that explains it.
#
#   step NAME WHY -- COMMAND...        run COMMAND as the step NAME
#   step_build NAME WHY -- COMMAND...  the same for a ninja build, with its
#                                      progress as it goes
#   step_skip NAME REASON              a step with nothing to do: one line
#   step_start NAME WHY -- COMMAND...  start COMMAND as the step NAME beside
#                                      the steps that follow, its output in a
#                                      log
#   step_finish NAME                   wait for a started step: its output,
#                                      then its time or its failure
#   steps_summary                      every step's time, one line each
#
# Each step's time is its wall time and its CPU time: the user and system
# time of everything it ran (the compilers under ninja, the suites under
# ctest), so that a step that keeps every core busy is told from one that
# mostly waits.
#
# STEPS_OUTPUT=capture (scripts/run) keeps a step's output in a log under
# STEPS_LOG_DIR and shows its tail only when the step fails; the default,
# stream, lets the output through (CI logs keep everything).

STEPS_OUTPUT="${STEPS_OUTPUT:-stream}"
_steps_summary=()

_steps_now() { date +%s; }

# CPU time of a step. A step's command runs in a subshell of its own, which
# then reports the user and system time of its reaped children (the second
# line of bash's `times`): that is the command and every process under it
# that was waited for. Measured inside the subshell rather than as the
# difference of this shell's own `times`, because this shell also reaps the
# step started with step_start whenever that one ends: a difference would
# add all of the background step's CPU to whichever step was running when
# it ended, and count it again under its own name. So every step, the one
# in the background too, counts exactly its own processes. (A process that
# leaves its parent behind, such as a wineserver lingering after its suite,
# is reaped by init and counted nowhere.)
#
#   _steps_cpu_run FILE COMMAND...   run COMMAND, write its CPU time in
#                                    milliseconds to FILE, return its status
_steps_cpu_run() {
  local file=$1
  shift
  (
    code=0
    "$@" || code=$?
    times >"$file.times"
    exit "$code"
  )
  local code=$?
  _steps_times_ms <"$file.times" >"$file"
  rm -f "$file.times"
  return "$code"
}

# Reads `times` (two lines: the shell's own "user sys", then its
# children's) and prints the children's user + system time in milliseconds.
_steps_times_ms() {
  local line user sys
  read -r line || true
  read -r user sys || true
  echo $(($(_steps_times_field_ms "$user") + $(_steps_times_field_ms "$sys")))
}

# "1m2.345s" -> 62345
_steps_times_field_ms() {
  local t=$1 min sec frac
  [[ $t =~ ^([0-9]+)m([0-9]+)\.([0-9]+)s$ ]] || { echo 0; return; }
  min=${BASH_REMATCH[1]} sec=${BASH_REMATCH[2]} frac=${BASH_REMATCH[3]}
  frac=$(printf '%-3.3s' "$frac")
  frac=${frac// /0}
  echo $(((10#$min * 60 + 10#$sec) * 1000 + 10#$frac))
}

# The CPU time a step's file holds, as "CPU 3 min 05 s", or nothing.
_steps_cpu_text() {
  local file=$1 ms
  [ -f "$file" ] || return 0
  read -r ms <"$file" || return 0
  [[ $ms =~ ^[0-9]+$ ]] || return 0
  printf 'CPU %s' "$(_steps_took $(((ms + 500) / 1000)))"
}

# Where a step's CPU time is kept (the log folder must exist: callers run
# _steps_log_dir first, in this shell, not in a command substitution).
_steps_cpu_file() {
  printf '%s/%s.cpu' "$STEPS_LOG_DIR" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9._-' '-')"
}

_steps_took() {
  local s=$1
  if ((s >= 60)); then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

_steps_log_dir() {
  if [ -z "${STEPS_LOG_DIR:-}" ]; then
    STEPS_LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/calmhand-steps-XXXXXX")"
  fi
  mkdir -p "$STEPS_LOG_DIR"
}

# The lines that explain a failure: from ninja's first "FAILED:" on when
# there is one (the compiler's message follows it), else the last lines.
_steps_show_failure() {
  local log=$1 first
  first=$(grep -n -m 1 '^FAILED: ' "$log" | cut -d: -f1 || true)
  if [ -n "$first" ]; then
    tail -n +"$first" "$log" | head -n 60
  else
    tail -n 40 "$log"
  fi
}

_steps_failed() {
  local name=$1 code=$2 took=$3 log=${4:-} cpu
  cpu=$(_steps_cpu_text "$(_steps_cpu_file "$name")")
  _steps_summary+=("$(printf '%-34s FAILED after %s%s' "$name" "$(_steps_took "$took")" "${cpu:+ ($cpu)}")")
  if [ -n "$log" ]; then
    printf '\n---- output of the failed step (%s), full log: %s\n' "$name" "$log" >&2
    _steps_show_failure "$log" >&2
    printf -- '----\n' >&2
  fi
  printf '==> FAILED: %s (exit code %d after %s)\n' "$name" "$code" "$(_steps_took "$took")" >&2
  exit "$code"
}

# NAME  wall time, CPU time: one line in the summary, the same after the
# step ends.
_steps_done() {
  local name=$1 took=$2 note=${3:-} cpu
  cpu=$(_steps_cpu_text "$(_steps_cpu_file "$name")")
  _steps_summary+=("$(printf '%-34s %-14s %s%s' "$name" "$(_steps_took "$took")" "$cpu" "$note")")
  printf '    %s: done in %s%s%s\n' "$name" "$(_steps_took "$took")" "${cpu:+, $cpu}" "$note"
}

_steps_parse() {
  # Sets _name, _why and _cmd from: NAME WHY -- COMMAND...
  _name=$1 _why=$2
  shift 2
  if [ "${1:-}" != "--" ]; then
    echo "steps.sh: usage: step NAME WHY -- COMMAND..." >&2
    exit 2
  fi
  shift
  _cmd=("$@")
}

step() {
  local _name _why _cmd start code=0 log="" cpu
  _steps_parse "$@"
  printf '==> %s: %s\n' "$_name" "$_why"
  start=$(_steps_now)
  _steps_log_dir
  cpu=$(_steps_cpu_file "$_name")
  rm -f "$cpu"
  if [ "$STEPS_OUTPUT" = capture ]; then
    log="$STEPS_LOG_DIR/$(printf '%s' "$_name" | tr -c 'A-Za-z0-9._-' '-').log"
    _steps_cpu_run "$cpu" "${_cmd[@]}" >"$log" 2>&1 </dev/null || code=$?
  else
    _steps_cpu_run "$cpu" "${_cmd[@]}" || code=$?
  fi
  if ((code != 0)); then _steps_failed "$_name" "$code" $(($(_steps_now) - start)) "$log"; fi
  _steps_done "$_name" $(($(_steps_now) - start))
}

step_skip() {
  printf '==> %s: nothing to do (%s)\n' "$1" "$2"
  _steps_summary+=("$(printf '%-34s nothing to do' "$1")")
}

# A ninja build. In a terminal its status line ("[done/total] what") updates
# in place; otherwise a plain progress line comes every 15 seconds and at the
# end (the first after 15 s, so a build with nothing to do takes one line).
# Ninja's own output goes to a log (capture) or through (stream).
step_build() {
  local _name _why _cmd start code=0 log line last=0 now cols=100 tty=0 status="" nothing=0 cpu
  _steps_parse "$@"
  printf '==> %s: %s\n' "$_name" "$_why"
  start=$(_steps_now)
  _steps_log_dir
  cpu=$(_steps_cpu_file "$_name")
  rm -f "$cpu"
  if [ "$STEPS_OUTPUT" != capture ]; then
    NINJA_STATUS='[%f/%t] ' _steps_cpu_run "$cpu" "${_cmd[@]}" || code=$?
    if ((code != 0)); then _steps_failed "$_name" "$code" $(($(_steps_now) - start)); fi
    _steps_done "$_name" $(($(_steps_now) - start))
    return
  fi
  _steps_log_dir
  log="$STEPS_LOG_DIR/$(printf '%s' "$_name" | tr -c 'A-Za-z0-9._-' '-').log"
  if [ -t 1 ]; then
    tty=1
    cols=$(tput cols 2>/dev/null || echo 100)
  fi
  : >"$log"
  # The pipeline's status is the build's: the reader below never fails.
  set +e
  NINJA_STATUS='[%f/%t] ' _steps_cpu_run "$cpu" "${_cmd[@]}" </dev/null 2>&1 | {
    last=$start
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$log"
      case "$line" in
        "ninja: no work to do."*) nothing=1 ;;
        \[[0-9]*/[0-9]*\]\ *)
          status=$line
          if ((tty)); then
            printf '\r\033[K    %s' "${status:0:$((cols - 5))}"
          else
            now=$(_steps_now)
            if ((now - last >= 15)); then
              printf '    %s\n' "${status:0:120}"
              last=$now
            fi
          fi
          ;;
      esac
    done
    if ((tty)) && [ -n "$status" ]; then printf '\r\033[K'; fi
    if ((!tty && !nothing && last != start)); then printf '    %s\n' "${status%%]*}]"; fi
    echo "$nothing" >"$log.nothing"
  }
  code=${PIPESTATUS[0]}
  set -e
  if ((code != 0)); then _steps_failed "$_name" "$code" $(($(_steps_now) - start)) "$log"; fi
  if [ "$(cat "$log.nothing" 2>/dev/null)" = 1 ]; then
    rm -f "$log.nothing"
    printf '    %s: nothing to do, already built (%s)\n' "$_name" "$(_steps_cpu_text "$cpu")"
    _steps_summary+=("$(printf '%-34s %-14s %s' "$_name" "nothing to do" "$(_steps_cpu_text "$cpu")")")
    return
  fi
  rm -f "$log.nothing"
  _steps_done "$_name" $(($(_steps_now) - start))
}

# Steps started in the background: their process groups and logs, so that
# they are waited for by name and stopped when the script ends early.
declare -A _steps_started_pid=() _steps_started_log=()

_steps_stop_started() {
  local pid
  for pid in "${_steps_started_pid[@]}"; do kill -TERM -- "-${pid}" 2>/dev/null || true; done
}

step_start() {
  local _name _why _cmd log cpu
  _steps_parse "$@"
  printf '==> %s: %s (runs beside the next steps; its output comes when it is waited for)\n' "$_name" "$_why"
  _steps_log_dir
  log="$STEPS_LOG_DIR/$(printf '%s' "$_name" | tr -c 'A-Za-z0-9._-' '-').log"
  cpu=$(_steps_cpu_file "$_name")
  rm -f "$log.result" "$cpu"
  # Its own process group (set -m), so that an early end stops all of it.
  # Its CPU time is taken inside, by _steps_cpu_run, from its own processes
  # only (see there): the steps that run beside it count none of it.
  set -m
  (
    started=$(_steps_now)
    code=0
    _steps_cpu_run "$cpu" "${_cmd[@]}" >"$log" 2>&1 </dev/null || code=$?
    echo "$code $(($(_steps_now) - started))" >"$log.result"
  ) &
  _steps_started_pid[$_name]=$!
  set +m
  _steps_started_log[$_name]=$log
  trap _steps_stop_started EXIT
}

step_finish() {
  local name=$1 log code=1 took=0
  log=${_steps_started_log[$name]}
  printf '==> %s: waiting for it\n' "$name"
  wait "${_steps_started_pid[$name]}" || true
  unset "_steps_started_pid[$name]"
  if [ -f "$log.result" ]; then read -r code took <"$log.result"; fi
  if [ "$STEPS_OUTPUT" != capture ]; then cat "$log"; fi
  if ((code != 0)); then _steps_failed "$name" "$code" "$took" "$log"; fi
  _steps_done "$name" "$took"
}

steps_summary() {
  local line
  printf '\n==> time of each step\n'
  for line in "${_steps_summary[@]}"; do printf '    %s\n' "$line"; done
}

# Runs a command whose output matters only when it fails (a configure step
# in the CI log): silent on success, its whole output on failure.
steps_quiet() {
  local out code=0
  out=$(mktemp "${TMPDIR:-/tmp}/calmhand-quiet-XXXXXX")
  "$@" >"$out" 2>&1 || code=$?
  if ((code != 0)); then cat "$out" >&2; fi
  rm -f "$out"
  return "$code"
}
