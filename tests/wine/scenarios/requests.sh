# Enable, disable and preset requests take effect and settings.json follows.
commands() {
  printf '%s\n' "wait enabled 120000" "disable" "wait disabled 60000" "cat settings" \
    "enable" "wait enabled 60000" "preset heavy" "wait preset=heavy 60000" "cat settings" \
    "quit" "wait stopped 60000"
}
expect_lines() {
  printf '%s\n' '^wait-ok disabled' '^file settings: .*"enabled": false' '^wait-ok enabled' \
    '^wait-ok preset=heavy' '^file settings: .*"preset": "heavy"'
}
