#!/usr/bin/env bash
# What counting statistics costs: throughput of 1 KiB objects through quorvelin with the
# statistics and performance-log counters on against the same daemon with counting off
# (QUORVELIN_STATISTICS=off), in alternating rounds, medians compared.
#
#   bench/stats_cost.sh [path/to/quorvelin]
#
# Prints requests/s of every round, the medians and their ratio "on / off" (the goal is at least
# 0.97: counting may cost at most 3%).
#
# Tunables (environment): ROUNDS (3), DURATION (seconds per wrk run, 10), CONNECTIONS (50),
# THREADS (wrk threads, 2), NGINX_WORKERS (1), QV_LOGLEVEL, QV_ARGS (extra daemon options).
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
bench_name=stats_cost
ROUNDS=${ROUNDS:-3}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_nginx 1k.bin:1024
object="http://127.0.0.1:$nginx_port/1k.bin"

# run_round NAME SETTING -> requests/s of one wrk run through a fresh daemon.
run_round() {
  local name=$1 setting=$2 rps p99 errors code
  QUORVELIN_STATISTICS=$setting start_quorvelin "$bin" "$work/$name" false -r "$work/$name/performance.log"
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -o /dev/null -w '%{http_code}' \
    "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin ($name) does not relay the object (status $code)"
  read -r rps p99 errors <<<"$(run_wrk "$object" "$qv_port")"
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
  [ "$errors" -eq 0 ] || die "round $name had $errors error(s)"
  echo "$rps"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, 1 KiB objects, $ROUNDS rounds"
on=() off=()
for ((r = 1; r <= ROUNDS; r++)); do
  on+=("$(run_round "on$r" on)")
  off+=("$(run_round "off$r" off)")
  printf 'round %d: on %s  off %s requests/s\n' "$r" "${on[-1]}" "${off[-1]}"
done
on_median=$(printf '%s\n' "${on[@]}" | median)
off_median=$(printf '%s\n' "${off[@]}" | median)
ratio=$(awk -v a="$on_median" -v o="$off_median" 'BEGIN { printf (o > 0 ? "%.3f" : "-"), a / o }')
echo "median requests/s: statistics on $on_median, off $off_median"
echo "ratio on/off (goal >= 0.97): $ratio"
