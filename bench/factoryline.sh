#!/bin/bash
# factoryline.sh -- throughput of a line of simulated handsets on this PC.
#
#   bash bench/factoryline.sh [BUILD]
#
# Prints, for `make bench`:
#   factoryline_handsets_per_min: A handsets/min (B handsets/min reference, ratio R)
#   factoryline_cpu_per_handset: C s (D s reference, ratio R)
# A: 24 handsets at time scale 20, as many at a time as the machine has cores;
# B: one handset alone on the same machine in the same run (what one station
# does). The ratio is how much of the cores the line turns into handsets; CPU
# is every process of a handset (simulator, hwcheck, operator) per handset.
# The faults are bench/factoryline.faults, drawn with a fixed seed.
set -u
BUILD=${1:-build-bench}
LINE="$BUILD/bin/factoryline"
if [ ! -x "$LINE" ]; then
  echo "factoryline.sh: $LINE is missing (build the factoryline target)" >&2
  exit 1
fi
FAULTS="$(dirname "$0")/factoryline.faults"
work=$(mktemp -d "${TMPDIR:-/tmp}/factoryline-bench.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
cores=$(nproc)

# Runs a line; prints "HANDSETS_PER_MIN CPU_PER_HANDSET" from its summary line.
line() {
  local out
  out=$("$LINE" --handsets "$1" --jobs "$2" --time-scale 20 --seed 1 --faults "$FAULTS" --out "$work/$3" 2>&2) || {
    echo "factoryline.sh: the line of $1 failed" >&2
    return 1
  }
  echo "$out" >&2
  echo "$out" | sed -n 's/^factoryline: .* (\([0-9.]*\) handsets\/min.*CPU \([0-9.]*\) s per handset.*/\1 \2/p' | head -1
}

read -r ref_rate ref_cpu < <(line 1 1 alone) || exit 1
read -r rate cpu < <(line 24 "$cores" line) || exit 1
[ -n "${ref_rate:-}" ] && [ -n "${rate:-}" ] || { echo "factoryline.sh: no figures" >&2; exit 1; }
awk -v a="$rate" -v b="$ref_rate" 'BEGIN { printf "factoryline_handsets_per_min: %.2f handsets/min (%.2f handsets/min reference, ratio %.2f)\n", a, b, a / b }'
awk -v a="$cpu" -v b="$ref_cpu" 'BEGIN { printf "factoryline_cpu_per_handset: %.2f s (%.2f s reference, ratio %.2f)\n", a, b, a / b }'
