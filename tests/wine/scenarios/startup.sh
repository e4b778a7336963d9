# Start-up writes its diagnostic lines, builds the tray and reports status.
commands() {
  printf '%s\n' "wait enabled 120000" "status" "cat diag" "quit" "wait stopped 60000" "cat diag"
}
expect_lines() {
  printf '%s\n' \
    '^runner-started' \
    '^wait-ok enabled' \
    '^snapshot .*enabled=1' \
    '^file diag: .*dpi-awareness-(ok|failed)' \
    '^file diag: .*host-started' \
    '^file diag: .*tray-built' \
    '^file diag: .*hotkey-registered' \
    '^file diag: .*monitor:' \
    '^file diag: .*virtual-screen:' \
    '^file diag: .*hook-installed' \
    '^wait-ok stopped' \
    '^file diag: .*host-stopped'
}
