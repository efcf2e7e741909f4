#!/bin/bash
# magcal-precise.sh -- magd -p (the precise calibration) beside the default
# estimators on the same samples, over ten seeds.
#
#   bash bench/magcal-precise.sh [BUILD] [lines|markdown]
#
# lines (for `make bench`): per noise level, the heading RMS of the still
# attitudes after a figure-eight (offset 3,-1,2 earth fields, soft iron 1.3)
# against the reference that knows the true distortion, for the seed with the
# largest RMS and for the seed with the largest ratio to its reference:
#   magcal_precise.nNOISE.worst_heading_rms: A deg (C deg reference, ratio A/C)
#   magcal_precise.nNOISE.worst_ratio_heading_rms: A deg (C deg reference, ratio R)
# then the median measurements to
# accuracy 3 against the default's, and the measurements until the heading is
# back within 2 deg after a step of the hard iron, against the default's.
# markdown: the tables of docs/magd-accuracy.md.
set -u
BUILD=${1:-build-bench}
MODE=${2:-lines}
EVAL="$BUILD/bin/magcal-eval"
if [ ! -x "$EVAL" ]; then
  echo "magcal-precise.sh: $EVAL is missing (build the magcal-eval target)" >&2
  exit 1
fi
val() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" <<<" $2" | head -1; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print -1; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
common=(--motion figure8 --offset 3,-1,2 --softiron 1.3)

status=0
if [ "$MODE" = markdown ]; then
  echo "| noise | seed | default heading rms | precise heading rms | reference rms | precise / reference | default hdst 3 at | precise hdst 3 at |"
  echo "|---|---|---|---|---|---|---|---|"
fi
conv_def=(); conv_pre=()
for n in 0.5 1 2; do
  worst=0; worst_rms=0; worst_ref=0      # the seed with the largest ratio
  top_rms=0; top_ref=0; top_ratio=0       # the seed with the largest RMS
  for seed in 1 2 3 4 5 6 7 8 9 10; do
    d=$("$EVAL" --quiet "${common[@]}" --noise "$n" --seed "$seed" | tail -n 1) || { status=1; continue; }
    p=$("$EVAL" --quiet "${common[@]}" --noise "$n" --seed "$seed" --precise | tail -n 1) || { status=1; continue; }
    prms=$(val heading_rms_deg "$p"); ref=$(val reference_rms_deg "$p")
    ratio=$(awk -v a="$prms" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
    if awk -v r="$ratio" -v w="$worst" 'BEGIN { exit !(r > w) }'; then worst=$ratio; worst_rms=$prms; worst_ref=$ref; fi
    if awk -v r="$prms" -v w="$top_rms" 'BEGIN { exit !(r > w) }'; then top_rms=$prms; top_ref=$ref; top_ratio=$ratio; fi
    conv_def+=("$(val hdst3_at "$d")"); conv_pre+=("$(val hdst3_at "$p")")
    if [ "$MODE" = markdown ]; then
      printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$seed" "$(val heading_rms_deg "$d")" "$prms" "$ref" \
        "$ratio" "$(val hdst3_at "$d")" "$(val hdst3_at "$p")"
    fi
  done
  if [ "$MODE" = lines ]; then
    echo "magcal_precise.n$n.worst_heading_rms: $top_rms deg ($top_ref deg reference, ratio $top_ratio)"
    echo "magcal_precise.n$n.worst_ratio_heading_rms: $worst_rms deg ($worst_ref deg reference, ratio $worst)"
  fi
done

# Median measurements to accuracy 3 (never: the seed is left out of the median).
md=$(printf '%s\n' "${conv_def[@]}" | awk '$1 >= 0' | median)
mp=$(printf '%s\n' "${conv_pre[@]}" | awk '$1 >= 0' | median)
never_d=$(printf '%s\n' "${conv_def[@]}" | awk '$1 < 0' | wc -l)
never_p=$(printf '%s\n' "${conv_pre[@]}" | awk '$1 < 0' | wc -l)

# Other motions, both calibrations, seed 1, noise 1.
if [ "$MODE" = markdown ]; then
  echo
  echo "| motion | default heading rms / hdst 3 at | precise heading rms / hdst 3 at | reference rms |"
  echo "|---|---|---|---|"
fi
for m in turn-z tilt-sweep slow-turns; do
  d=$("$EVAL" --quiet --motion "$m" --offset 3,-1,2 --softiron 1.3 --noise 1 --seed 1 | tail -n 1) || { status=1; continue; }
  p=$("$EVAL" --quiet --motion "$m" --offset 3,-1,2 --softiron 1.3 --noise 1 --seed 1 --precise | tail -n 1) || { status=1; continue; }
  if [ "$MODE" = markdown ]; then
    printf '| %s | %s / %s | %s / %s | %s |\n' "$m" "$(val heading_rms_deg "$d")" "$(val hdst3_at "$d")" \
      "$(val heading_rms_deg "$p")" "$(val hdst3_at "$p")" "$(val reference_rms_deg "$p")"
  else
    echo "magcal_precise.$m.heading_rms: $(val heading_rms_deg "$p") deg ($(val heading_rms_deg "$d") deg reference, ratio $(awk -v a="$(val heading_rms_deg "$p")" -v b="$(val heading_rms_deg "$d")" 'BEGIN { printf "%.2f", a / b }'))"
  fi
done

# A step of the hard iron half-way through a three-minute figure-eight.
rec_d=(); rec_p=()
for seed in 1 2 3 4 5; do
  d=$("$EVAL" --quiet "${common[@]}" --noise 1 --seed "$seed" --seconds 180 --step-offset 2,0,2 --step-at 90 | grep '^step_recovery=')
  p=$("$EVAL" --quiet "${common[@]}" --noise 1 --seed "$seed" --seconds 180 --step-offset 2,0,2 --step-at 90 --precise | grep '^step_recovery=')
  rec_d+=("$(val step_recovery "$d")"); rec_p+=("$(val step_recovery "$p")")
done
if [ "$MODE" = markdown ]; then
  echo
  echo "Median measurements to accuracy 3 over the 30 figure-eight runs: default $md ($never_d runs never), precise $mp ($never_p never)."
  echo "After the step (seeds 1-5, -1: never back within 2 deg before the end): default ${rec_d[*]}; precise ${rec_p[*]}."
else
  echo "magcal_precise.converge_hdst3: $mp measurements ($md measurements reference, ratio $(awk -v a="$mp" -v b="$md" 'BEGIN { printf "%.2f", a / b }'))"
  rp=$(printf '%s\n' "${rec_p[@]}" | awk '$1 >= 0' | median)
  rd=$(printf '%s\n' "${rec_d[@]}" | awk '$1 >= 0' | median)
  echo "magcal_precise.step_recovery: $rp measurements ($rd measurements reference, ratio $(awk -v a="$rp" -v b="$rd" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'))"
fi
exit $status
