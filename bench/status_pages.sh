#!/usr/bin/env bash
# How long the status pages take on a full proxy: PARKED (10,000) client connections parked in a
# running client pool and OBJECTS (100,000) objects in a cache whose disk store lies in the
# benchmark's own directory. Each page is built by its handler in one process linked with the
# build's library (bench/status_pages.cc), so the figure is the page's own cost without the
# interface's frame or the network. Goal: every page under one second.
#
#   bench/status_pages.sh [build-dir]
#
# Needs a C++ compiler and a build tree (scripts/build.sh build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
PARKED=${PARKED:-10000}
OBJECTS=${OBJECTS:-100000}
bench_name=status_pages
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
[ -f "$build/libqvcore_shared.so" ] || die "no library in $build (build it first)"
command -v c++ >/dev/null || die "a C++ compiler is missing"

c++ -std=c++20 -O2 -I "$root/src" -o "$work/status_pages" "$root/bench/status_pages.cc" \
  -L "$build" -lqvcore_shared -Wl,-rpath,"$build" -lpugixml -lpthread
mkdir -p "$work/store"
ulimit -n "$(ulimit -Hn)"
"$work/status_pages" "$root/etc/section.xml" "$work/store" "$PARKED" "$OBJECTS" |
  awk -v goal=1 '{ print } / s  / && $(NF-3) + 0 > goal { slow = 1 }
    END { if (slow) { print "some page took more than " goal " s"; exit 1 } }'
