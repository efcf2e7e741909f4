#!/bin/bash
# Rewrites the generated part of docs/simulator.md (the scenario values) from
# `handsim settings --markdown` of the given build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
doc=docs/simulator.md
table=$("$build/bin/handsim" settings --markdown)
TABLE="$table" awk '
    /^<!-- settings:begin/ { print; print ENVIRON["TABLE"]; skip = 1; next }
    /^<!-- settings:end/   { skip = 0 }
    !skip { print }
' "$doc" > "$doc.tmp"
mv "$doc.tmp" "$doc"
echo "gen-docs: $doc rewritten"
