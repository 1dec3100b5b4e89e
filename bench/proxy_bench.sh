#!/usr/bin/env bash
# Throughput and footprint of quorvelin against nginx on loopback.
#
#   bench/proxy_bench.sh [path/to/quorvelin]
#
# Throughput: nginx serves a 1 KiB and a 1 MiB file; wrk fetches each directly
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
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}
PARK=${PARK:-10000}
SILENT=${SILENT:-2000}
NGINX_WORKERS=${NGINX_WORKERS:-1}

die() {
  echo "proxy_bench: $*" >&2
  exit 1
}

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    die "$tool is missing (run scripts/deps.sh --bench as root)"
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$bin" ] || die "no quorvelin binary at $bin (build it, or pass its path)"

work=$(mktemp -d /tmp/qvbench.XXXXXX)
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

# Waits until something accepts on 127.0.0.1:$1 while process $2 lives.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

proc_field() {  # proc_field PID FIELD -> value from /proc/PID/status
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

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

# ---------------------------------------------------------------- nginx
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/1m.bin"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $NGINX_WORKERS;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/stdout.log" 2>&1 &
pids+=($!)
wait_listening "$nginx_port" "${pids[-1]}" ||
  die "nginx did not start: $(tail -n 5 "$work/nginx/error.log" "$work/nginx/stdout.log" 2>/dev/null)"

# ---------------------------------------------------------------- quorvelin
qv_port=$(free_port)
mkdir -p "$work/qv"
# The sample configuration, listening on the free port, with one access rule
# that lets loopback clients send proxy requests.
python3 - "$root/etc/quorvelin.xml" "$work/qv/quorvelin.xml" "$qv_port" <<'EOF'
import sys
import xml.etree.ElementTree as ET
src, dst, port = sys.argv[1:4]
tree = ET.parse(src)
top = tree.getroot()
listens = top.findall("./network/listen")
if not listens:
    sys.exit("the sample configuration has no network/listen entry")
for listen in listens:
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
                    ("authenticate", "false"), ("user", ""), ("password", ""),
                    ("access", "proxy"), ("bypass", ""), ("interface_user", ""),
                    ("interface_password", ""), ("add_profiles", "")]:
    ET.SubElement(rule, name).text = value
tree.write(dst, encoding="UTF-8", xml_declaration=True)
EOF
cp "$root/etc/section.xml" "$work/qv/section.xml"
qv_args=(-f -c "$work/qv/quorvelin.xml" -s "$work/qv/section.xml"
  -l "$work/qv/native.log" -a "$work/qv/access.log" -e "$work/qv/extended.log")
[ -n "${QV_LOGLEVEL:-}" ] && qv_args+=(-d "$QV_LOGLEVEL")
# Extra daemon options, e.g. QV_ARGS="-b 0:0" to leave socket buffers to the kernel.
[ -n "${QV_ARGS:-}" ] && read -r -a extra <<<"$QV_ARGS" && qv_args+=("${extra[@]}")
"$bin" "${qv_args[@]}" >"$work/qv/stdout.log" 2>&1 &
qv_pid=$!
pids+=("$qv_pid")

qv_logs() {
  echo "--- quorvelin output:"
  tail -n 15 "$work/qv/stdout.log" 2>/dev/null || true
  echo "--- native log:"
  tail -n 15 "$work/qv/native.log" 2>/dev/null || true
}
wait_listening "$qv_port" "$qv_pid" || { qv_logs >&2; die "quorvelin did not listen on 127.0.0.1:$qv_port"; }

# The benchmark means nothing unless the proxy really relays the files.
for f in 1k.bin 1m.bin; do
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
    qv_logs >&2
    die "quorvelin at 127.0.0.1:$qv_port does not relay proxy requests yet (GET $f through it: $problem)"
  fi
done

# ---------------------------------------------------------------- throughput
# run_wrk URL [proxy] -> "requests/s p99 errors"; a wrk run that fails or
# gives no figures counts as one error.
run_wrk() {
  local url=$1 via=${2:-} out
  local args=(-t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency)
  if [ -n "$via" ]; then
    args+=(-s "$root/bench/proxy.lua" "http://127.0.0.1:$qv_port" -- "$url")
  else
    args+=("$url")
  fi
  out=$(timeout $((DURATION + 30)) wrk "${args[@]}" 2>&1) || true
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
echo "wrk: $THREADS threads, $CONNECTIONS connections, ${DURATION}s per run; nginx: $NGINX_WORKERS worker(s)"
printf '%-8s %14s %12s %14s %12s %8s %s\n' file direct_rps direct_p99 proxy_rps proxy_p99 ratio errors
failed=0
for f in 1k.bin 1m.bin; do
  url="http://127.0.0.1:$nginx_port/$f"
  read -r d_rps d_p99 d_err <<<"$(run_wrk "$url")"
  read -r p_rps p_p99 p_err <<<"$(run_wrk "$url" proxy)"
  ratio=$(awk -v p="$p_rps" -v d="$d_rps" 'BEGIN { printf (d > 0 ? "%.3f" : "-"), p / d }')
  printf '%-8s %14s %12s %14s %12s %8s %s\n' "$f" "$d_rps" "$d_p99" "$p_rps" "$p_p99" "$ratio" \
    "direct:$d_err proxy:$p_err"
  [ "$p_err" -eq 0 ] || failed=1
done
kill -0 "$qv_pid" 2>/dev/null || { qv_logs >&2; die "quorvelin died during the run"; }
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
