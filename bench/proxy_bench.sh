#!/usr/bin/env bash
# Throughput and footprint of quorvelin against nginx on loopback.
#
#   bench/proxy_bench.sh [path/to/quorvelin]
#
# Throughput: nginx serves a 1 KiB, a 64 KiB and a 1 MiB file; wrk fetches each directly
# and through quorvelin (absolute-form requests, keep-alive connections) and
# the script prints requests/s, p99 latency and the through-proxy/direct
# ratio, then quorvelin's resident memory and thread count.
# Parked clients: PARK idle keep-alive clients are parked on quorvelin; the script
# prints its thread count and resident memory per parked connection. Then the
# same for SILENT clients that connect and send nothing.
#
# Tunables (environment): DURATION (seconds per wrk run, 10), CONNECTIONS
# (50), THREADS (wrk threads, 2), PARK (10000; 0 skips the parked clients),
# SILENT (2000; 0 skips the silent clients),
# NGINX_WORKERS (1), QV_LOGLEVEL (the daemon's default when unset), QV_ARGS
# (extra daemon options).
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
PARK=${PARK:-10000}
SILENT=${SILENT:-2000}
bench_name=proxy_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"

# Raised for both quorvelin and the parked clients started from this shell.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$PARK" -gt 0 ] && [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((PARK + 256)) ]; then
  PARK=$(($(ulimit -n) - 256))
  echo "descriptor limit $(ulimit -n): parking only $PARK clients"
fi
if [ "$SILENT" -gt 0 ] && [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((SILENT + 256)) ]; then
  SILENT=$(($(ulimit -n) - 256))
  echo "descriptor limit $(ulimit -n): only $SILENT silent clients"
fi

start_nginx 1k.bin:1024 64k.bin:$((64 * 1024)) 1m.bin:$((1024 * 1024))
start_quorvelin "$bin" "$work/qv" false

# The benchmark means nothing unless the proxy really relays the files.
for f in 1k.bin 64k.bin 1m.bin; do
  problem=""
  if ! code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -o "$work/fetched" \
      -w '%{http_code}' "http://127.0.0.1:$nginx_port/$f" 2>"$work/curl.err"); then
    problem="no answer ($(head -c 200 "$work/curl.err"))"
  elif [ "$code" != 200 ]; then
    problem="HTTP status $code"
  elif ! cmp -s "$work/fetched" "$work/www/$f"; then
    problem="status 200 but not the file's content: $(head -c 120 "$work/fetched" | tr -c '[:print:]' ' ')"
  fi
  if [ -n "$problem" ]; then
    qv_logs "$work/qv" >&2
    die "quorvelin at 127.0.0.1:$qv_port does not relay proxy requests yet (GET $f through it: $problem)"
  fi
done

# ---------------------------------------------------------------- throughput
echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "wrk: $THREADS threads, $CONNECTIONS connections, ${DURATION}s per run; nginx: $NGINX_WORKERS worker(s)"
printf '%-8s %14s %12s %14s %12s %8s %s\n' file direct_rps direct_p99 proxy_rps proxy_p99 ratio errors
failed=0
for f in 1k.bin 64k.bin 1m.bin; do
  url="http://127.0.0.1:$nginx_port/$f"
  read -r d_rps d_p99 d_err <<<"$(run_wrk "$url")"
  read -r p_rps p_p99 p_err <<<"$(run_wrk "$url" "$qv_port")"
  ratio=$(awk -v p="$p_rps" -v d="$d_rps" 'BEGIN { printf (d > 0 ? "%.3f" : "-"), p / d }')
  printf '%-8s %14s %12s %14s %12s %8s %s\n' "$f" "$d_rps" "$d_p99" "$p_rps" "$p_p99" "$ratio" \
    "direct:$d_err proxy:$p_err"
  [ "$p_err" -eq 0 ] || failed=1
done
kill -0 "$qv_pid" 2>/dev/null || { qv_logs "$work/qv" >&2; die "quorvelin died during the run"; }
echo "quorvelin after the run: VmRSS $(proc_field "$qv_pid" VmRSS) kB, threads $(proc_field "$qv_pid" Threads)"
[ "$failed" -eq 0 ] || echo "warning: requests through quorvelin failed (see the errors column)"

# ---------------------------------------------------------------- parked clients
# park_run KIND COUNT [--silent]: COUNT idle clients of that KIND held on
# quorvelin; prints its threads and resident memory before and with them.
park_run() {
  local kind=$1 count=$2 mode=${3:-}
  # Idle workers end after their hand-over wait; the baseline is taken once
  # they have, so that it holds only what the process keeps anyway.
  sleep 3
  local rss0 threads0 rss1 threads1 parked
  rss0=$(proc_field "$qv_pid" VmRSS)
  threads0=$(proc_field "$qv_pid" Threads)
  local hold="$work/hold-$kind" log="$work/park-$kind.log" err="$work/park-$kind.err"
  timeout 600 python3 "$root/bench/park_clients.py" "$qv_port" "http://127.0.0.1:$nginx_port/1k.bin" \
    "$count" "$hold" $mode >"$log" 2>"$err" &
  local park_pid=$!
  pids+=("$park_pid")
  for _ in $(seq 3000); do
    grep -q '^parked' "$log" 2>/dev/null && break
    kill -0 "$park_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^parked' "$log" || { tail -n 5 "$err" >&2; die "parking $kind clients failed"; }
  sleep 2  # let the proxy settle its hand-overs
  rss1=$(proc_field "$qv_pid" VmRSS)
  threads1=$(proc_field "$qv_pid" Threads)
  parked=$(awk '/^parked/ { print $2 }' "$log")
  touch "$hold"
  wait "$park_pid" || true
  echo "$(head -n 1 "$log") ($kind); idle clients served again: $(awk '/^reused/ { print $2 }' "$log")"
  echo "quorvelin before: VmRSS $rss0 kB, threads $threads0"
  echo "quorvelin with $parked $kind clients: VmRSS $rss1 kB, threads $threads1"
  awk -v a="$rss0" -v b="$rss1" -v n="$parked" -v k="$kind" 'BEGIN {
      if (n > 0) printf "resident memory per %s connection: %.2f kB\n", k, (b - a) / n }'
  local err_lines
  err_lines=$(sort "$err" | uniq -c | sort -rn | head -n 3)
  [ -z "$err_lines" ] || echo "$kind failures (most common):"$'\n'"$err_lines"
}
[ "$PARK" -gt 0 ] && park_run parked "$PARK"
[ "$SILENT" -gt 0 ] && park_run silent "$SILENT" --silent
exit $failed
