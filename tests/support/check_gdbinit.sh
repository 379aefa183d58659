#!/usr/bin/env bash
# The project's .gdbinit (installed as share/kiv20/gdbinit) lets gdb run a program of the engine
# through its interrupts: tickrun, with the timer at 60 interrupts a second, runs to its end under
# gdb without one stop; so it does with the snapshot clock's signal too (KIVPC_SNAPSHOT_EVERY).
# Usage: check_gdbinit.sh PROJECT_DIR TICKRUN
set -u
project=${1:?usage: check_gdbinit.sh PROJECT_DIR TICKRUN}
tickrun=${2:?usage: check_gdbinit.sh PROJECT_DIR TICKRUN}
if ! command -v gdb >/dev/null; then
  echo "gdb is not installed"
  exit 77
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 2
# The leak checker of a sanitizer build cannot work under a debugger. gdb starts the program
# itself, not through the user's shell, which for a user such as nobody is no shell at all.
run_under_gdb() { # what, then environment settings
  local what=$1
  shift
  out=$(env ASAN_OPTIONS=detect_leaks=0 KIVPC_DISPLAY=none KIVPC_KEYS="ready wait:300 esc" "$@" \
        timeout 120 gdb -batch -nx -iex "set startup-with-shell off" -x "$project/.gdbinit" \
        -ex run --args "$tickrun" 2>&1)
  if grep -q "ptrace: Operation not permitted\|Could not trace the inferior" <<<"$out"; then
    echo "this user may not trace programs here"
    exit 77
  fi
  if grep -q "received signal" <<<"$out" || ! grep -q "exited normally" <<<"$out"; then
    echo "$out" | tail -20
    echo "gdb stopped, or the program did not end normally ($what)"
    exit 1
  fi
}
run_under_gdb "interrupts"
run_under_gdb "snapshot clock" KIVPC_SNAPSHOT_EVERY=1 KIVPC_SNAPSHOT="$folder/shots"
shots=$(ls "$folder/shots" | grep -c "^snapshot-.*\.png$")
if [ "$shots" -lt 2 ]; then
  echo "the snapshot clock did not run under gdb ($shots snapshots)"
  exit 1
fi
echo "gdb ran tickrun through its interrupts and the snapshot clock to the end"
