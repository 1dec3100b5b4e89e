#!/usr/bin/env bash
# What Basic authentication costs: throughput of 1 KiB objects through quorvelin with an access
# rule that needs proven users (keep-alive clients sending their credentials with every request,
# answered by the password cache after the first) against the same run without authentication.
#
#   bench/auth_bench.sh [path/to/quorvelin]
#
# Prints requests/s and p99 latency of both runs and their ratio (the goal is at least 0.9),
# and how often PAM was asked (once, when the cache does its work).
#
# Tunables (environment): DURATION (seconds per wrk run, 10), CONNECTIONS (50), THREADS (wrk
# threads, 2), NGINX_WORKERS (1), QV_LOGLEVEL (the daemon's default when unset), QV_ARGS (extra
# daemon options).
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench installs them); PAM's pam_exec.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
bench_name=auth_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_nginx 1k.bin:1024
object="http://127.0.0.1:$nginx_port/1k.bin"

# ---------------------------------------------------------------- PAM service of our own
# One user, bench:bench-pw; every call is noted so that the cache's work shows.
cat >"$work/check" <<CHECK
#!/bin/bash
IFS= read -r -d '' password
echo "\$PAM_USER" >>"$work/pam.calls"
[ "\$PAM_USER" = bench ] && [ "\$password" = bench-pw ]
CHECK
chmod 755 "$work/check"
cat >"$work/pam-service" <<PAM
auth [success=done default=ignore] pam_exec.so quiet expose_authtok $work/check
auth requisite pam_deny.so
account required pam_permit.so
PAM
credentials="Basic $(printf 'bench:bench-pw' | base64)"

# ---------------------------------------------------------------- quorvelin
# start_proxy NAME AUTHENTICATE -> a daemon in $work/NAME that relays the object; sets qv_port and
# qv_pid.
start_proxy() {
  local name=$1 code
  start_quorvelin "$bin" "$work/$name" "$2" -x "$work/pam-service"
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -H "Proxy-Authorization: $credentials" \
    -o /dev/null -w '%{http_code}' "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin ($name) does not relay the object (status $code)"
}

stop_proxy() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, 1 KiB objects"
start_proxy open false
read -r o_rps o_p99 o_err <<<"$(run_wrk "$object" "$qv_port" "$credentials")"
stop_proxy
: >"$work/pam.calls"
start_proxy auth true
read -r a_rps a_p99 a_err <<<"$(run_wrk "$object" "$qv_port" "$credentials")"
stop_proxy
ratio=$(awk -v a="$a_rps" -v o="$o_rps" 'BEGIN { printf (o > 0 ? "%.3f" : "-"), a / o }')
printf '%-22s %12s %10s %s\n' run requests/s p99 errors
printf '%-22s %12s %10s %s\n' "without authentication" "$o_rps" "$o_p99" "$o_err"
printf '%-22s %12s %10s %s\n' "with authentication" "$a_rps" "$a_p99" "$a_err"
echo "ratio (goal >= 0.9): $ratio; PAM asked $(wc -l <"$work/pam.calls") time(s)"
[ "$o_err" -eq 0 ] && [ "$a_err" -eq 0 ]
