#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build followed by a 2-minute soak under faults, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a short bounded run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Each stage says how long it took, so that the run's time can be read by stage.
stage_started=$SECONDS
stage() {
  if [ -n "${stage_name:-}" ]; then echo "-- $stage_name: $((SECONDS - stage_started)) s"; fi
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}
trap 'stage "end"' EXIT

stage "include order"
python3 "$root/scripts/check_layers.py" "$root"

stage "build and test"
"$root/scripts/build.sh" "$root/build-test"
(cd "$root/build-test" && ctest --output-on-failure -j2)

stage "soak under faults (2 minutes)"
"$root/bench/soak.sh" --duration 120 --binary "$root/build-test/quorvelin"

stage "build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DQV_SANITIZE=ON
(cd "$root/build-asan" && ctest --output-on-failure -j2)

if [ -d "$root/tests/fuzz" ] && ls "$root"/tests/fuzz/*_fuzz.cc >/dev/null 2>&1; then
  stage "fuzz targets (bounded run)"
  CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" -DQV_FUZZ=ON -DQV_TESTS=OFF
  "$root/scripts/fuzz.sh" "$root/build-fuzz"
fi
