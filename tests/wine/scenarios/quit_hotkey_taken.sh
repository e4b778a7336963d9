# Another program holds Ctrl+Alt+M: the host falls back to the next chord.
# The runner starts only once the holder said it holds the combination; a
# loaded machine may take long to start it, so the wait is bounded by the
# run's own limit, not by a guess.
before_runner() {
  "${wine}" "${runner}" --hold-quit-hotkey >"${SMOKE_WORK}/holder.txt" 2>/dev/null &
  wait_for_line "${SMOKE_WORK}/holder.txt" '^holding' 300 "the hotkey holder" $!
}
commands() {
  printf '%s\n' "wait enabled 120000" "status" "quit" "wait stopped 60000"
}
expect_lines() {
  printf '%s\n' '^snapshot .*quit_hotkey=Ctrl\+Alt\+Shift\+M '
}
