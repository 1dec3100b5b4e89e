#!/usr/bin/env bash
# Installs what is missing, builds and runs quorvelin in the foreground with
# the sample files in etc/, listening on 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build" -DQV_TESTS=OFF
mkdir -p "$root/build/logs" "$root/build/cache"
exec "$root/build/quorvelin" -f -c "$root/etc/quorvelin.xml" -s "$root/etc/section.xml" \
  -l "$root/build/logs/native.log" -a "$root/build/logs/access.log" -e "$root/build/logs/extended.log" \
  -r "$root/build/logs/performance.log"
