# shellcheck shell=bash
# shellcheck disable=SC2154  # root and bench_name come from the script that sources this
# Shared by the benchmark scripts: tool checks, a work directory cleaned up on exit, nginx as the
# origin, quorvelin started from the sample configuration, and the wrk runner.
#
# Source it after setting `root` (the checkout) and `bench_name` (the script's name for its
# messages). It sets `work` and `pids`; start_nginx sets `nginx_port`, start_quorvelin sets
# `qv_port` and `qv_pid`. Tunables it reads: DURATION, CONNECTIONS, THREADS, NGINX_WORKERS,
# NGINX_DIRECTIVES, QV_LOGLEVEL, QV_ARGS.

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
THREADS=${THREADS:-2}
NGINX_WORKERS=${NGINX_WORKERS:-1}

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# require_tools BIN: the tools every benchmark needs, and the quorvelin binary at BIN.
require_tools() {
  local tool
  for tool in nginx wrk curl python3; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
      die "$tool is missing (run scripts/deps.sh --bench as root)"
  done
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$1" ] || die "no quorvelin binary at $1 (build it, or pass its path)"
}

# Every process the benchmark starts goes into `pids`, so that whatever way the script ends,
# nothing it started is left running and its files go with it.
work=$(mktemp -d "/tmp/$bench_name.XXXXXX")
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

proc_field() { # proc_field PID FIELD -> value from /proc/PID/status
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# start_nginx NAME:BYTES...: nginx serving a file of random bytes for each pair from $work/www,
# with NGINX_DIRECTIVES (e.g. "expires 1h;") added to its server block.
start_nginx() {
  local file
  nginx_port=$(free_port)
  mkdir -p "$work/www" "$work/nginx/tmp"
  for file in "$@"; do head -c "${file#*:}" /dev/urandom >"$work/www/${file%%:*}"; done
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
  types { text/html html; }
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
    ${NGINX_DIRECTIVES:-}
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    >"$work/nginx/stdout.log" 2>&1 &
  pids+=($!)
  wait_listening "$nginx_port" "${pids[-1]}" ||
    die "nginx did not start: $(tail -n 5 "$work/nginx/error.log" "$work/nginx/stdout.log" 2>/dev/null)"
}

# qv_logs DIR: the end of the daemon's output and native log, for a failure message.
qv_logs() {
  echo "--- quorvelin output:"
  tail -n 15 "$1/stdout.log" 2>/dev/null || true
  echo "--- native log:"
  tail -n 15 "$1/native.log" 2>/dev/null || true
}

# start_quorvelin BIN DIR AUTHENTICATE [daemon options...]: the sample configuration in DIR,
# listening on a free loopback port, with one access rule that lets loopback clients send proxy
# requests (proven users only when AUTHENTICATE is true) and its cache stores in DIR, edited further
# by qv_config_hook when the script defines one; started in the foreground with its logs in DIR.
start_quorvelin() {
  local bin=$1 dir=$2 authenticate=$3
  shift 3
  mkdir -p "$dir"
  qv_port=$(free_port)
  python3 - "$root/etc/quorvelin.xml" "$dir/quorvelin.xml" "$qv_port" "$authenticate" "$dir" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET
src, dst, port, authenticate, run_dir = sys.argv[1:6]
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
                    ("authenticate", authenticate), ("user", ""), ("password", ""),
                    ("access", "proxy"), ("bypass", ""), ("interface_user", ""),
                    ("interface_password", ""), ("add_profiles", "")]:
    ET.SubElement(rule, name).text = value
# The cache's disk stores live in this run's directory: a benchmark never writes where the
# sample configuration points (the build tree) and never starts from another run's objects.
for n, store in enumerate(top.findall("./cache/store")):
    directory = store.find("directory")
    if directory is not None and (directory.text or "").strip():
        directory.text = os.path.join(run_dir, "cache-store%d" % n)
        os.makedirs(directory.text, exist_ok=True)
tree.write(dst, encoding="UTF-8", xml_declaration=True)
EOF
  # A script's own changes to that configuration: a function qv_config_hook, when it defines one,
  # is given the file to edit in place.
  if declare -F qv_config_hook >/dev/null; then
    qv_config_hook "$dir/quorvelin.xml" || die "qv_config_hook could not edit the configuration"
  fi
  cp "$root/etc/section.xml" "$dir/section.xml"
  local args=(-f -c "$dir/quorvelin.xml" -s "$dir/section.xml"
    -l "$dir/native.log" -a "$dir/access.log" -e "$dir/extended.log" "$@")
  [ -n "${QV_LOGLEVEL:-}" ] && args+=(-d "$QV_LOGLEVEL")
  # Extra daemon options, e.g. QV_ARGS="-b 0:0" to leave socket buffers to the kernel.
  local extra
  [ -n "${QV_ARGS:-}" ] && read -r -a extra <<<"$QV_ARGS" && args+=("${extra[@]}")
  "$bin" "${args[@]}" >"$dir/stdout.log" 2>&1 &
  qv_pid=$!
  pids+=("$qv_pid")
  wait_listening "$qv_port" "$qv_pid" || {
    qv_logs "$dir" >&2
    die "quorvelin did not listen on 127.0.0.1:$qv_port"
  }
}

# run_wrk URL [PROXY_PORT [CREDENTIALS]] -> "requests/s p99 errors": URL fetched directly, or in
# absolute form through the proxy on PROXY_PORT (with CREDENTIALS as Proxy-Authorization when
# given); a wrk run that fails or gives no figures counts as one error.
run_wrk() {
  local url=$1 via=${2:-} credentials=${3:-} out
  local args=(-t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency)
  if [ -n "$via" ]; then
    args+=(-s "$root/bench/proxy.lua" "http://127.0.0.1:$via" -- "$url")
    [ -n "$credentials" ] && args+=("$credentials")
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

# median: the median of the numbers on standard input, one a line (0 for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR == 0 ? 0 : NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
