#!/usr/bin/env bash
# tools/run with the built programs: lines typed into its terminal reach veltor-sim while the program
# runs (the program then measures what a line set, and a wrong line is answered), and when the
# program ends, the script ends the simulator and the copying of the terminal too.
# Arguments: the script, the build folder.
set -euo pipefail
run=$1
build=$2
work=$(mktemp -d)
script=
finish() {
  [ -n "$script" ] && kill "$script" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# The script's terminal: a named pipe that this test writes the typed lines into.
mkfifo "$work/terminal"
exec {terminal}<>"$work/terminal"
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="rk35e.protocol.debug=true" \
  "$run" "$build" <"$work/terminal" >"$work/output" 2>&1 &
script=$!

fail() {
  echo "$1"
  echo "--- output of the script:"
  cat "$work/output"
  exit 1
}

# Waits until the script's output holds the text; the program traces a frame every second.
wait_for() {
  local deadline=$((SECONDS + 60))
  until grep -qF -- "$1" "$work/output"; do
    [ $SECONDS -lt $deadline ] || fail "never seen: $1"
    kill -0 "$script" 2>/dev/null || fail "the script ended before: $1"
    sleep 0.1
  done
}

# The processes the script started, by their program's name.
child() {
  local pid
  for pid in $(cat "/proc/$script/task/$script/children"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] && echo "$pid"
  done
  return 0
}

wait_for "rk35e.protocol: rx 68 08 08 68 00 00 08 " # the program measures
printf 'value=150\n' >&"$terminal"
wait_for "rk35e.protocol: rx 68 08 08 68 00 00 08 43 16 00 00 " # 150.0 as the instrument sends it
printf 'value=abc\n' >&"$terminal"
wait_for 'veltor-sim: unknown setting "value=abc"'

program=$(child rk35e)
simulator=$(child veltor-sim)
[ -n "$program" ] && [ -n "$simulator" ] || fail "program or simulator not found"
kill "$program"
wait "$script" || true
script=
kill -0 "$simulator" 2>/dev/null && fail "veltor-sim still runs after the program ended"
exit 0
