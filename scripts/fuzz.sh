#!/usr/bin/env bash
# Runs every fuzz target built in DIR for a bounded time over its corpus, as many
# at once as there are cores.
# scripts/fuzz.sh DIR [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
seconds=${2:-30}
jobs=$(nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one target; its verdict goes to $scratch/<name>.result, read once all are done.
run_target() {
  local name=$1 corpus="$root/tests/fuzz/corpus/$1" work="$scratch/$1.new" log="$scratch/$1.log"
  mkdir -p "$corpus" "$work"
  # New inputs go to a scratch directory so the run leaves the tree clean.
  if "$dir/tests/fuzz/$name" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1; then
    echo "fuzz target $name: $(grep -o "number_of_executed_units: [0-9]*" "$log" | grep -o "[0-9]*$") runs, no crash" \
      >"$scratch/$name.result"
  else
    { echo "fuzz target $name failed:"; tail -n 60 "$log"; } >"$scratch/$name.result"
    touch "$scratch/$name.failed"
  fi
}

names=()
for src in "$root"/tests/fuzz/*_fuzz.cc; do
  names+=("$(basename "$src" .cc)")
done
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_target "$name" &
done
wait

status=0
for name in "${names[@]}"; do
  cat "$scratch/$name.result"
  if [ -e "$scratch/$name.failed" ]; then status=1; fi
done
exit $status
