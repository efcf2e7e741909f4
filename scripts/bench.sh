#!/bin/bash
# Runs every benchmark of the project and prints one line per figure:
#   NAME: VALUE UNIT (REF_VALUE UNIT reference, ratio R)
# Each bench program (build dir's bench/) and each bench/*.sh script prints its
# own lines in that form; everything else they print goes to bench.log.
set -u
BUILD=${1:-build-bench}
log="$BUILD/bench.log"
: > "$log"
status=0
run() {
  echo "== $*" >> "$log"
  "$@" 2>>"$log" | tee -a "$log" | grep -E '^[A-Za-z0-9_.-]+: ' || status=1
}
for b in "$BUILD"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] && run "$b"
done
for s in bench/*.sh; do
  [ -f "$s" ] && run bash "$s" "$BUILD"
done
echo "(details in $log)"
exit $status
