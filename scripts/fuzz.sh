#!/usr/bin/env bash
# Runs every fuzz target built in DIR for a bounded time over its corpus.
# scripts/fuzz.sh DIR [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
seconds=${2:-30}
status=0
for src in "$root"/tests/fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  corpus="$root/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  # New inputs go to a scratch directory so the run leaves the tree clean.
  if ! "$dir/tests/fuzz/$name" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" "$corpus" >"$work.log" 2>&1; then
    echo "fuzz target $name failed:"
    tail -n 60 "$work.log"
    status=1
  else
    echo "fuzz target $name: $(grep -o "number_of_executed_units: [0-9]*" "$work.log" | grep -o "[0-9]*$") runs, no crash"
  fi
  rm -rf "$work" "$work.log"
done
exit $status
