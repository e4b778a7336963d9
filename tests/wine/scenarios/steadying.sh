# Device-like moves arm the host; then real moves are swallowed and replaced
# by injected ones whose echoes all match.
commands() {
  printf '%s\n' "wait enabled 120000" "drive 200 8" "wait armed 60000" "drive 300 8" "wait echoes>=20 60000" "status" "quit" "wait stopped 60000"
}
expect_lines() {
  printf '%s\n' '^wait-ok armed' '^wait-ok echoes>=20' '^snapshot armed=1 enabled=1 .* mismatches=0 '
}
reject_lines() {
  printf '%s\n' '^snapshot .*real_moves=0 '
}
