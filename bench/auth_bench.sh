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
# threads, 2), QV_LOGLEVEL (the daemon's default when unset), QV_ARGS (extra daemon options).
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench installs them); PAM's pam_exec.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}

die() {
  echo "auth_bench: $*" >&2
  exit 1
}

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    die "$tool is missing (run scripts/deps.sh --bench as root)"
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$bin" ] || die "no quorvelin binary at $bin (build it, or pass its path)"

work=$(mktemp -d /tmp/qvauthbench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---------------------------------------------------------------- nginx
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/stdout.log" 2>&1 &
pids+=($!)
wait_listening "$nginx_port" "${pids[-1]}" || die "nginx did not start"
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
# start_proxy NAME AUTHENTICATE -> starts a daemon in $work/NAME, sets qv_port and qv_pid.
start_proxy() {
  local name=$1 authenticate=$2
  mkdir -p "$work/$name"
  qv_port=$(free_port)
  python3 - "$root/etc/quorvelin.xml" "$work/$name/quorvelin.xml" "$qv_port" "$authenticate" <<'PY'
import sys
import xml.etree.ElementTree as ET
src, dst, port, authenticate = sys.argv[1:5]
tree = ET.parse(src)
top = tree.getroot()
for listen in top.findall("./network/listen"):
    listen.find("port").text = port
    listen.find("address").text = "127.0.0.1"
for old in top.findall("access"):
    top.remove(old)
access = ET.SubElement(top, "access")
ET.SubElement(access, "allow_first").text = "true"
ET.SubElement(access, "ntlm").text = "false"
rule = ET.SubElement(access, "allow")
for name, value in [("enabled", "true"), ("comment", "benchmark clients"), ("log", "false"),
                    ("groups", ""), ("interfaces", ""), ("addresses", "127.0.0.1"),
                    ("authenticate", authenticate), ("user", ""), ("password", ""),
                    ("access", "proxy"), ("bypass", ""), ("interface_user", ""),
                    ("interface_password", ""), ("add_profiles", "")]:
    ET.SubElement(rule, name).text = value
tree.write(dst, encoding="UTF-8", xml_declaration=True)
PY
  cp "$root/etc/section.xml" "$work/$name/section.xml"
  local args=(-f -c "$work/$name/quorvelin.xml" -s "$work/$name/section.xml"
    -l "$work/$name/native.log" -a "$work/$name/access.log" -e "$work/$name/extended.log"
    -x "$work/pam-service")
  [ -n "${QV_LOGLEVEL:-}" ] && args+=(-d "$QV_LOGLEVEL")
  [ -n "${QV_ARGS:-}" ] && read -r -a extra <<<"$QV_ARGS" && args+=("${extra[@]}")
  "$bin" "${args[@]}" >"$work/$name/stdout.log" 2>&1 &
  qv_pid=$!
  pids+=("$qv_pid")
  wait_listening "$qv_port" "$qv_pid" || die "quorvelin ($name) did not start"
  local code
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -H "Proxy-Authorization: $credentials" \
    -o /dev/null -w '%{http_code}' "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin ($name) does not relay the object (status $code)"
}

stop_proxy() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

# run_wrk -> "requests/s p99 errors"
run_wrk() {
  local out
  out=$(timeout $((DURATION + 30)) wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency \
    -s "$root/bench/proxy.lua" "http://127.0.0.1:$qv_port" -- "$object" "$credentials" 2>&1) || true
  echo "$out" >>"$work/wrk.log"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ { n += $NF } /Socket errors:/ {
      gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }' <<<"$out")
  [ -n "$rps" ] || { rps=0 p99=- errors=$((errors + 1)); }
  echo "$rps ${p99:--} $errors"
}

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, 1 KiB objects"
start_proxy open false
read -r o_rps o_p99 o_err <<<"$(run_wrk)"
stop_proxy
: >"$work/pam.calls"
start_proxy auth true
read -r a_rps a_p99 a_err <<<"$(run_wrk)"
stop_proxy
ratio=$(awk -v a="$a_rps" -v o="$o_rps" 'BEGIN { printf (o > 0 ? "%.3f" : "-"), a / o }')
printf '%-22s %12s %10s %s\n' run requests/s p99 errors
printf '%-22s %12s %10s %s\n' "without authentication" "$o_rps" "$o_p99" "$o_err"
printf '%-22s %12s %10s %s\n' "with authentication" "$a_rps" "$a_p99" "$a_err"
echo "ratio (goal >= 0.9): $ratio; PAM asked $(wc -l <"$work/pam.calls") time(s)"
[ "$o_err" -eq 0 ] && [ "$a_err" -eq 0 ]
