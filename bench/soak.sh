#!/usr/bin/env bash
# Soak under faults: quorvelin on the sample configuration (short time-outs, access log on) under
# mixed load from bench/soak.py for a given time, watched every 10 s.
#
#   bench/soak.sh [--duration SECONDS] [--binary path/to/quorvelin]
#
# Well-formed traffic (keep-alive and one-shot GETs, uploads with Content-Length and chunked,
# bodies framed by length, chunks and close, 1 KiB to 3 MiB, CONNECT tunnels to an echo server) is
# checked by content; faults of the origins (reset, stall, garbage, early close) and of the
# clients (leaving mid-request or mid-response, not reading, a head sent byte by byte) only have
# to leave the proxy serving. The run fails (exit 1) when the proxy died, answered a well-formed
# request wrongly or left more than 1% unanswered, hung on a fault, grew in descriptors, memory
# or threads under steady load, did not come back to its idle descriptors and threads with no
# worker or connection left once the load stopped and its time-outs passed, or did not stop in
# order at the end. Defaults: 120 seconds, build-test/quorvelin. Needs python3 only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
duration=120
bin=$root/build-test/quorvelin
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=${2:?--duration needs a number of seconds}; shift 2 ;;
    --binary) bin=${2:?--binary needs a path}; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
bench_name=soak
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
command -v python3 >/dev/null || die "python3 is missing"
[ -x "$bin" ] || die "no quorvelin binary at $bin (build it, or pass its path with --binary)"

# Short time-outs, so that every fault is over well within the run and the drain after it.
timeouts=(--timeout 5 --keeptimeout 5 --pooltimeout 5)
qv_config_hook() {
  python3 "$root/bench/soak.py" tune-config "$1" "${timeouts[@]}"
}
start_quorvelin "$bin" "$work/qv" false

status=0
python3 -u "$root/bench/soak.py" run --proxy-port "$qv_port" --pid "$qv_pid" \
  --duration "$duration" "${timeouts[@]}" || status=$?
if [ "$status" -eq 0 ]; then
  # An orderly stop after the load: SIGTERM, and exit status 0 within a deadline.
  kill -TERM "$qv_pid"
  for _ in $(seq 100); do kill -0 "$qv_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$qv_pid" 2>/dev/null; then
    status=1
    echo "soak: FAIL: quorvelin did not stop within 10 s of SIGTERM" >&2
  else
    wait "$qv_pid" || status=$?
    [ "$status" -eq 0 ] || echo "soak: FAIL: quorvelin stopped with status $status after SIGTERM" >&2
  fi
fi
echo "access log: $(wc -l <"$work/qv/access.log" 2>/dev/null || echo 0) lines"
[ "$status" -eq 0 ] || qv_logs "$work/qv" >&2
exit "$status"
