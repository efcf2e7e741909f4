#!/bin/bash
# magcal.sh -- accuracy of magd's calibration over the standard table, and
# magd's CPU use at 100 Hz.
#
#   bash bench/magcal.sh [BUILD] [lines|markdown]
#
# lines (the default, for `make bench`): one line per table row
#   magcal.MOTION.oX_Y_Z.sRATIO.nNOISE.heading_rms: A deg (C deg reference, ratio R)
# where A is the RMS heading error of the still attitudes after the motion
# and C that of the reference that knows the true distortion; then
#   magcal.magd_cpu_100hz: P % (Q % reference, ratio R)
# with the device waved (estimators fitting) against the device held still
# (estimators refusing every sample), both at 100 Hz on the simulator.
# markdown: the table of docs/magd-accuracy.md.
set -u
BUILD=${1:-build-bench}
MODE=${2:-lines}
EVAL="$BUILD/bin/magcal-eval"
if [ ! -x "$EVAL" ]; then
  echo "magcal.sh: $EVAL is missing (build the magcal-eval target)" >&2
  exit 1
fi

# motion offset softiron noise layout
rows() {
  for off in 0,0,0 1,-0.5,0.5 3,0,0 3,-1,2; do
    for si in 1.0 1.15 1.3; do
      for n in 0.5 1 2; do
        echo "figure8 $off $si $n 1"
      done
    done
  done
  for m in slow-turns tilt-sweep turn-z; do
    echo "$m 0,0,0 1.0 1 1"
    echo "$m 3,0,0 1.3 1 1"
  done
  for l in 2 3 4 5 6 7 8; do
    echo "figure8 3,-1,2 1.3 1 $l"
  done
}

# key=value lookup in the tool's last two lines.
val() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" <<<" $2" | head -1; }
secs() { if [ "$1" -lt 0 ]; then echo "-"; else awk -v n="$1" -v hz="$2" 'BEGIN { printf "%d (%.1f s)", n, n / hz }'; fi; }

if [ "$MODE" = markdown ]; then
  echo "| motion | offset (x earth) | soft iron | noise | layout | hdst 1 | hdst 2 | hdst 3 | doe 3 | heading rms / max | pitch rms | roll rms | reference rms | batch fit rms | uncalibrated rms | chip heading rms | in motion: heading / reference rms |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
fi
status=0
while read -r motion off si n layout; do
  out=$("$EVAL" --quiet --motion "$motion" --offset "$off" --softiron "$si" --noise "$n" --seed 1 --layout "$layout") || { status=1; continue; }
  fig=$(grep '^figures ' <<<"$out")
  last=$(tail -n 1 <<<"$out")
  rms=$(val heading_rms_deg "$last"); ref=$(val reference_rms_deg "$last")
  name="magcal.$motion.o${off//,/_}.s$si.n$n.heading_rms"
  [ "$layout" != 1 ] && name="magcal.$motion.o${off//,/_}.s$si.n$n.layout$layout.heading_rms"
  if [ "$MODE" = markdown ]; then
    hz=$(val rate_hz "$fig")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s | %s | %s | %s | %s | %s | %s / %s |\n' \
      "$motion" "$off" "$si" "$n" "$layout" \
      "$(secs "$(val hdst1_at "$fig")" "$hz")" "$(secs "$(val hdst2_at "$fig")" "$hz")" \
      "$(secs "$(val hdst3_at "$fig")" "$hz")" "$(secs "$(val doe3_at "$fig")" "$hz")" \
      "$rms" "$(val heading_max_deg "$last")" "$(val pitch_rms_deg "$fig")" "$(val roll_rms_deg "$fig")" \
      "$ref" "$(val batch_rms_deg "$last")" "$(val uncalibrated_rms_deg "$last")" \
      "$(val chip_heading_rms_deg "$fig")" \
      "$(val motion_heading_rms_deg "$fig")" "$(val motion_reference_rms_deg "$fig")"
  else
    awk -v name="$name" -v a="$rms" -v c="$ref" \
      'BEGIN { printf "%s: %.3f deg (%.3f deg reference, ratio %.2f)\n", name, a, c, (c > 0 ? a / c : 0) }'
  fi
done < <(rows)
[ "$MODE" = markdown ] && exit $status

# ---- magd's CPU use at 100 Hz on the simulator ------------------------------
HANDSIM="$BUILD/bin/handsim"
MAGD="$BUILD/bin/magd"
if [ ! -x "$HANDSIM" ] || [ ! -x "$MAGD" ]; then
  echo "magcal.sh: handsim or magd missing, no CPU figure" >&2
  exit $status
fi
tick=$(getconf CLK_TCK)
cpu_run() { # motion -> CPU percent of magd over 10 s
  local root server magd t0 t1 c0 c1
  root=$(mktemp -d)
  printf 'mag.enable = 1\nmag.delay1 = 10\nmag.motion = %s\nmag.noise = 1\nmag.hard_iron = 40,-25,15\n' "$1" > "$root.scenario"
  "$HANDSIM" serve --root "$root" --scenario "$root.scenario" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -e "$root/.handsim/ready" ] && break; sleep 0.05; done
  HANDSET_ROOT="$root" "$MAGD" >/dev/null 2>&1 &
  magd=$!
  sleep 2   # past start-up
  c0=$(awk '{ print $14 + $15 }' "/proc/$magd/stat"); t0=$(date +%s.%N)
  sleep 10
  c1=$(awk '{ print $14 + $15 }' "/proc/$magd/stat"); t1=$(date +%s.%N)
  kill "$magd" 2>/dev/null; wait "$magd" 2>/dev/null
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null
  rm -rf "$root" "$root.scenario"
  awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$tick" \
    'BEGIN { printf "%.2f", 100 * (c1 - c0) / hz / (t1 - t0) }'
}
waved=$(cpu_run figure8)
still=$(cpu_run fixed)
awk -v a="$waved" -v c="$still" \
  'BEGIN { printf "magcal.magd_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", a, c, (c > 0 ? a / c : 0) }'
exit $status
