#!/usr/bin/env bash
# What scanning response bodies costs: throughput of 1 KiB and 1 MiB objects through the daemon
# with every response scanned by a clamd that this script starts (its own configuration, socket
# and a one-signature database it writes; nothing is downloaded) against the same daemon with
# scanning off, in alternating rounds, medians compared. The cache is off in both, so every
# request is fetched and (when on) scanned.
#
#   bench/av_bench.sh [path/to/quorvelin]
#
# Tunables (environment): ROUNDS (3), DURATION (seconds per wrk run, 10), CONNECTIONS (50),
# THREADS (wrk threads, 2), NGINX_WORKERS (1), QV_LOGLEVEL, QV_ARGS (extra daemon options).
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench) and clamd (clamav-daemon).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
bench_name=av_bench
ROUNDS=${ROUNDS:-3}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
[ -x /usr/sbin/clamd ] || die "clamd is missing (apt-get install clamav-daemon)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# clamd with a database of one body signature that no benchmark object holds: every scan reads
# the whole body and answers OK. MaxThreads covers the benchmark's connections.
start_clamd() {
  mkdir -p "$work/clamd/db" "$work/clamd/tmp"
  printf 'Bench.Marker:0:*:%s\n' "$(printf 'AV-BENCH-MARKER-NEVER-SENT' | od -An -tx1 | tr -d ' \n')" \
    >"$work/clamd/db/bench.ndb"
  clamd_socket=$work/clamd/clamd.sock
  cat >"$work/clamd/clamd.conf" <<CONF
Foreground yes
LocalSocket $clamd_socket
DatabaseDirectory $work/clamd/db
TemporaryDirectory $work/clamd/tmp
LogFile $work/clamd/clamd.log
StreamMaxLength 4M
MaxThreads $((CONNECTIONS + 4))
MaxQueue $((CONNECTIONS * 2 + 8))
IdleTimeout 60
Bytecode no
CONF
  /usr/sbin/clamd --foreground --config-file="$work/clamd/clamd.conf" >"$work/clamd/stdout.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    kill -0 "${pids[-1]}" 2>/dev/null || break
    [ -S "$clamd_socket" ] && return 0
    sleep 0.1
  done
  die "clamd did not start: $(tail -n 5 "$work/clamd/stdout.log" "$work/clamd/clamd.log" 2>/dev/null)"
}

start_clamd
start_nginx 1k.bin:1024 1m.bin:1048576

# The clamav section scanning every response (SCANNING true) or off, and the cache off.
qv_config_hook() {
  python3 - "$1" "$SCANNING" "$clamd_socket" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, enabled, socket = sys.argv[1:4]
tree = ET.parse(path)
top = tree.getroot()
top.find("cache").find("enabled").text = "false"
for old in top.findall("clamav"):
    top.remove(old)
section = ET.SubElement(top, "clamav")
for name, value in [("enabled", enabled), ("host", socket), ("port", "0"), ("template", ""),
                    ("fail_open", "false"), ("timeout", "30")]:
    ET.SubElement(section, name).text = value
rule = ET.SubElement(section, "rule")
for name, value in [("enabled", "true"), ("comment", "bench"), ("groups", ""), ("profiles", ""),
                    ("template", "")]:
    ET.SubElement(rule, name).text = value
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
}

stop_run() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

# check_relays NAME URL: the object comes through whole (a refusal would show as another size).
check_relays() {
  local got want
  want=$(stat -c %s "$work/www/${2##*/}")
  got=$(curl -sS --max-time 30 -x "http://127.0.0.1:$qv_port" -o /dev/null -w '%{http_code} %{size_download}' \
    "$2") || got=none
  [ "$got" = "200 $want" ] || die "quorvelin ($1) does not relay $2 whole (got: $got)"
}

# run_round NAME SCANNING URL: sets round_rps and round_p99 (run in this shell: the daemon's pid
# must stay in `pids`). The section fails closed, so a scan that could not run is a 503, which
# wrk counts as an error: a scanning round that ends without errors scanned every response.
run_round() {
  local name=$1 url=$3 errors
  SCANNING=$2
  start_quorvelin "$bin" "$work/$name" false
  check_relays "$name" "$url"
  read -r round_rps round_p99 errors <<<"$(run_wrk "$url" "$qv_port")"
  stop_run
  [ "$errors" -eq 0 ] || die "round $name had $errors error(s)"
}

echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, $ROUNDS rounds"
for object in 1k.bin 1m.bin; do
  url="http://127.0.0.1:$nginx_port/$object"
  run_round "warmup-$object" true "$url"
  echo "$object: warm-up round (not counted): $round_rps requests/s"
  on=() off=() on_p99=() off_p99=()
  for ((r = 1; r <= ROUNDS; r++)); do
    run_round "on$r-$object" true "$url"
    on+=("$round_rps") on_p99+=("$round_p99")
    run_round "off$r-$object" false "$url"
    off+=("$round_rps") off_p99+=("$round_p99")
    printf '%s round %d: scanning on %s (p99 %s)  off %s (p99 %s) requests/s\n' "$object" "$r" \
      "${on[-1]}" "${on_p99[-1]}" "${off[-1]}" "${off_p99[-1]}"
  done
  on_median=$(printf '%s\n' "${on[@]}" | median)
  off_median=$(printf '%s\n' "${off[@]}" | median)
  ratio=$(awk -v a="$on_median" -v o="$off_median" 'BEGIN { printf (o > 0 ? "%.3f" : "-"), a / o }')
  echo "$object: median requests/s scanning on $on_median, off $off_median, ratio on/off $ratio"
done
