# Another program holds Ctrl+Alt+M: the host falls back to the next chord.
before_runner() {
  "${wine}" "${runner}" --hold-quit-hotkey >"${SMOKE_WORK}/holder.txt" 2>/dev/null &
  for _ in $(seq 1 100); do
    grep -q holding "${SMOKE_WORK}/holder.txt" 2>/dev/null && break
    sleep 0.2
  done
}
commands() {
  printf '%s\n' "wait enabled 60000" "status" "quit" "wait stopped 20000"
}
expect_lines() {
  printf '%s\n' '^snapshot .*quit_hotkey=Ctrl\+Alt\+Shift\+M '
}
