#!/usr/bin/env bash
# What one kept-alive request costs the proxy: system calls, context switches and heap
# allocations per request, all threads included.
#
#   bench/request_cost.sh [path/to/quorvelin]
#
# nginx serves a 1 KiB file; one client sends REQUESTS (500) absolute-form GETs one after the
# other on one kept-alive connection through quorvelin (the sample configuration, access log on).
# Three runs of the same load: one under `strace -c -f` (system calls by name), one reading the
# context-switch counters of every thread in /proc, and one with bench/call_counter.c preloaded
# (heap allocations and lock acquisitions of the whole process; its own reporting adds a few per
# 50 ms). Each figure is printed per request.
# Needs nginx, strace, a C compiler and python3 (scripts/deps.sh --bench installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
REQUESTS=${REQUESTS:-500}
PARK=0 SILENT=0 DURATION=1 CONNECTIONS=1 THREADS=1
bench_name=request_cost
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
command -v strace >/dev/null || die "strace is missing (scripts/deps.sh --bench)"

start_nginx 1k.bin:1024

# Sends REQUESTS requests on one kept-alive connection and checks every answer.
client() {
  python3 - "$qv_port" "$nginx_port" "$REQUESTS" <<'EOF'
import socket, sys
proxy, origin, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
request = ("GET http://127.0.0.1:%d/1k.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
           "Cache-Control: no-store\r\n\r\n" % (origin, origin)).encode()
pending = b""
for i in range(count):
    s.sendall(request)
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            head = pending[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(pending) >= end + 4 + length:
                if not head.startswith("HTTP/1.1 200") or length != 1024:
                    sys.exit("request %d: unexpected answer %r" % (i, head[:80]))
                pending = pending[end + 4 + length:]
                break
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("request %d: the proxy closed the connection" % i)
        pending += chunk
s.close()
EOF
}

# Total voluntary and involuntary context switches of every thread of PID.
switches() {
  local total=0 task v n
  for task in /proc/"$1"/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null || echo 0)
    n=$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0} + ${n:-0}))
  done
  echo "$total"
}

per_request() { awk -v n="$1" -v r="$REQUESTS" 'BEGIN { printf "%.1f", n / r }'; }

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1); $REQUESTS sequential 1 KiB requests on one connection"

# ---------------------------------------------------------------- system calls
start_quorvelin "$bin" "$work/qv" false
client >/dev/null # warm up: the first request opens the upstream connection and fills caches
strace -c -f -q -o "$work/strace.txt" -p "$qv_pid" &
tracer=$!
# strace attaches to every thread before it reports; give it until the counts file exists
for _ in $(seq 200); do
  [ "$(awk '/TracerPid/ { print $2 }' /proc/"$qv_pid"/status)" != 0 ] && break
  sleep 0.05
done
client
kill -INT "$tracer"
wait "$tracer" 2>/dev/null || true
total=$(awk '$NF == "total" { print $(NF-2) }' "$work/strace.txt")
echo "system calls per request: $(per_request "${total:-0}")"
awk -v r="$REQUESTS" 'NR > 2 && $NF != "total" && $NF != "" && $1 !~ /^-/ {
    calls = ($5 ~ /^[0-9]+$/) ? $4 : $4; name = $NF
    if (calls + 0 > 0) printf "  %-16s %6.2f\n", name, calls / r }' "$work/strace.txt" |
  sort -k2 -n -r | head -n 15
kill "$qv_pid" 2>/dev/null || true
wait "$qv_pid" 2>/dev/null || true

# ---------------------------------------------------------------- context switches
start_quorvelin "$bin" "$work/qv2" false
client >/dev/null
before=$(switches "$qv_pid")
client
after=$(switches "$qv_pid")
echo "context switches per request: $(per_request $((after - before)))"
echo "resident memory: $(proc_field "$qv_pid" VmRSS) kB, threads $(proc_field "$qv_pid" Threads)"
kill "$qv_pid" 2>/dev/null || true
wait "$qv_pid" 2>/dev/null || true

# ---------------------------------------------------------------- allocations and locks
cc -O2 -shared -fPIC -o "$work/call_counter.so" "$root/bench/call_counter.c" -ldl -lpthread
counts="$work/counts"
QV_COUNTER_FILE=$counts LD_PRELOAD=$work/call_counter.so start_quorvelin "$bin" "$work/qv3" false
client >/dev/null
# The counts file is rewritten every 50 ms: read it once it has moved past the load.
read_counts() {
  local mark
  mark=$(stat -c %Y.%N "$counts" 2>/dev/null || echo 0)
  for _ in $(seq 100); do
    [ "$(stat -c %Y.%N "$counts" 2>/dev/null || echo 0)" != "$mark" ] && break
    sleep 0.02
  done
  cat "$counts"
}
read -r alloc0 lock0 <<<"$(read_counts)"
client
read -r alloc1 lock1 <<<"$(read_counts)"
echo "heap allocations per request: $(per_request $((alloc1 - alloc0)))"
echo "lock acquisitions per request: $(per_request $((lock1 - lock0)))"
