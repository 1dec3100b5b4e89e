#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests in a
# normal build, a 2-minute soak under faults beside a clang build that checks the
# lock annotations and holds the fuzz targets, every test (unit and integration)
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a short bounded run
# of each fuzz target. Our code builds with warnings as errors
# throughout, and its layering and format are checked before any of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The browser tests' screenshots: kept for CI in one known folder.
export QV_ARTIFACTS="$root/build-asan/browser-artifacts"

# Line tables are all a failing test or a sanitizer report needs to name the
# line; full debug information would make every tree slower to compile and link.
ci_flags=(-DQV_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# The sanitizer tree compiles at -O1, the level the sanitizers are meant for: it builds about a
# third faster than -O2 and its reports keep their lines, while the tests still run at speed.
asan_flags=(-DQV_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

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

stage "format"
# Our code only: the browser modules under tests/browser are installed, not ours.
find "$root/src" "$root/tests" "$root/bench" -name node_modules -prune -o -type f \
  \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

# The integration tests run once, in the sanitizer build below.
stage "build and unit tests"
"$root/scripts/build.sh" "$root/build-test" "${ci_flags[@]}" -DQV_INTEGRATION_TESTS=OFF
(cd "$root/build-test" && ctest --output-on-failure -j2 -L unit)

# The soak is mostly waiting on its own time-outs: it runs beside the clang build, which needs
# the cores the soak leaves idle. Its verdict is read once that build is done.
stage "soak under faults (2 minutes) beside the clang build for thread-safety analysis and fuzz targets"
soak_log=$(mktemp)
"$root/bench/soak.sh" --duration 120 --binary "$root/build-test/quorvelin" >"$soak_log" 2>&1 &
soak_pid=$!
# One clang tree serves both: the lock analysis is a compile-time check, and the
# fuzz targets link only the library units they reach.
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" "${ci_flags[@]}" \
  -DQV_THREAD_SAFETY=ON -DQV_FUZZ=ON -DQV_TESTS=OFF
echo "-- clang build done after $((SECONDS - stage_started)) s"
soak_status=0
wait "$soak_pid" || soak_status=$?
cat "$soak_log"
rm -f "$soak_log"
[ "$soak_status" -eq 0 ] || { echo "soak failed" >&2; exit "$soak_status"; }

stage "build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" "${asan_flags[@]}" -DQV_SANITIZE=ON
(cd "$root/build-asan" && ctest --output-on-failure -j2)
echo "browser test screenshots: $QV_ARTIFACTS"

stage "fuzz targets (bounded run)"
"$root/scripts/fuzz.sh" "$root/build-fuzz"
