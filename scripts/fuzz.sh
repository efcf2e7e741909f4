#!/bin/bash
# Runs every fuzz target of BUILD/fuzz for SECONDS each, from its seed corpus
# (fuzz/corpus/NAME, read only) and a working corpus in BUILD/corpus/NAME.
# A crash leaves its input in BUILD/crashes/ and fails the run.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
cd "$(dirname "$0")/.."
status=0
mkdir -p "$build/crashes"
for target in "$build"/fuzz/*_fuzz; do
    name=$(basename "$target")
    mkdir -p "$build/corpus/$name"
    echo "== $name: ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
            -artifact_prefix="$build/crashes/$name-" \
            "$build/corpus/$name" "fuzz/corpus/$name" > "$build/$name.log" 2>&1; then
        echo "$name FAILED (see $build/$name.log)"
        tail -40 "$build/$name.log"
        status=1
    else
        grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$build/$name.log" | tail -1
    fi
done
exit $status
