# Ctrl+Alt+M typed on the keyboard quits at once, with the teardown lines.
commands() {
  printf '%s\n' "wait enabled 120000" "keys quit" "wait stopped 60000" "cat diag"
}
expect_lines() {
  printf '%s\n' '^keys-sent quit' '^host-event 2' '^wait-ok stopped' '^file diag: .*host-stopped'
}
