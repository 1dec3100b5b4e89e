#!/usr/bin/env bash
# How long the status pages take on a full proxy: PARKED (10,000) client connections parked in a
# running client pool and OBJECTS (100,000) objects in a cache whose disk store lies in the
# benchmark's own directory. First each page is built by its handler in one process linked with
# the build's library (bench/status_pages.cc), so the figure is the page's own cost without the
# interface's frame or the network. Then the daemon of the build gets the same load (OBJECTS
# distinct cacheable objects fetched through it from nginx, PARKED keep-alive clients parked on
# it) and curl, logged in as the administrator, times the connections page and the cache
# browser listing everything, the whole answer through the proxy. Goal: every page under one
# second either way.
#
#   bench/status_pages.sh [build-dir]
#
# Needs a C++ compiler, a build tree (scripts/build.sh build), nginx, wrk, curl and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
PARKED=${PARKED:-10000}
OBJECTS=${OBJECTS:-100000}
bench_name=status_pages
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
[ -f "$build/libqvcore_shared.so" ] || die "no library in $build (build it first)"
command -v c++ >/dev/null || die "a C++ compiler is missing"

c++ -std=c++20 -O2 -I "$root/src" -o "$work/status_pages" "$root/bench/status_pages.cc" \
  -L "$build" -lqvcore_shared -Wl,-rpath,"$build" -lpugixml -lpthread
mkdir -p "$work/store"
ulimit -n "$(ulimit -Hn)"
slow=0
"$work/status_pages" "$root/etc/section.xml" "$work/store" "$PARKED" "$OBJECTS" |
  awk -v goal=1 '{ print } / s  / && $(NF-3) + 0 > goal { slow = 1 }
    END { if (slow) { print "some page took more than " goal " s"; exit 1 } }' || slow=1
rm -rf "$work/store"

# ---- the same pages through the daemon
bin=$build/quorvelin
require_tools "$bin"
password=bench-Pw-1
# Every path is the same small object that caches for ten minutes, so each URL is one object.
NGINX_DIRECTIVES='location / { try_files /64.bin =404; add_header Cache-Control "max-age=600"; }' \
  start_nginx 64.bin:64
qv_config_hook() {
  python3 - "$1" "$password" <<'EOF_PY'
import sys
import xml.etree.ElementTree as ET
path, password = sys.argv[1:3]
tree = ET.parse(path)
rule = tree.getroot().find("./access/allow")
rule.find("access").text = "interface,proxy"
rule.find("interface_user").text = "admin"
rule.find("interface_password").text = password
cache = tree.getroot().find("cache")
cache.find("prefetch_window").text = "0"
cache.find("store/size_limit").text = "4G"
tree.write(path, encoding="UTF-8", xml_declaration=True)
EOF_PY
}
start_quorvelin "$bin" "$work/qv" false

# OBJECTS distinct objects through the proxy, 8 kept-alive connections pipelining 100 at a time.
start=$(date +%s.%N)
python3 - "$qv_port" "$nginx_port" "$OBJECTS" <<'EOF_PY' || die "filling the cache failed"
import socket, sys, threading
proxy, origin, objects = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
WORKERS, BATCH = 8, 100
failures = []

def read_responses(s, count, pending):
    done = 0
    while done < count:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            head = pending[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(pending) >= end + 4 + length:
                if not head.startswith("HTTP/1.1 200"):
                    failures.append(head.split("\r\n")[0])
                pending = pending[end + 4 + length:]
                done += 1
                continue
        chunk = s.recv(1 << 16)
        if not chunk:
            raise SystemExit("the proxy closed the connection")
        pending += chunk
    return pending

def worker(n):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=30)
    pending = b""
    ids = list(range(n, objects, WORKERS))
    for at in range(0, len(ids), BATCH):
        batch = ids[at:at + BATCH]
        s.sendall(b"".join(b"GET http://127.0.0.1:%d/object/%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                           % (origin, i, origin) for i in batch))
        pending = read_responses(s, len(batch), pending)
    s.close()

threads = [threading.Thread(target=worker, args=(n,)) for n in range(WORKERS)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit("%d answers were no 200, first: %s" % (len(failures), failures[0]))
EOF_PY
printf 'fetched %d objects through the daemon in %.1f s\n' "$OBJECTS" \
  "$(echo "$(date +%s.%N) - $start" | bc)"

hold="$work/hold"
timeout 600 python3 "$root/bench/park_clients.py" "$qv_port" \
  "http://127.0.0.1:$nginx_port/object/0" "$PARKED" "$hold" >"$work/park.log" 2>"$work/park.err" &
park_pid=$!
pids+=("$park_pid")
for _ in $(seq 3000); do
  grep -q '^parked' "$work/park.log" 2>/dev/null && break
  kill -0 "$park_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^parked' "$work/park.log" || { tail -n 5 "$work/park.err" >&2; die "parking clients failed"; }
echo "daemon: $(head -n 1 "$work/park.log") client connections"

# The administrator's browser: the interface's Referer, the login cookie, the form token.
interface=http://quorvelin.invalid
via=(-sS --max-time 60 -x "http://127.0.0.1:$qv_port" --noproxy "" -e "$interface/")
cookie=$(curl "${via[@]}" -D - -o /dev/null --data "username=admin&password=$password" \
  "$interface/config" | tr -d '\r' | awk -F'[ ;]' 'tolower($1) == "set-cookie:" { print $2 }')
[ -n "$cookie" ] || die "the interface login gave no cookie"
token=$(curl "${via[@]}" -b "$cookie" "$interface/cache" |
  sed -n 's/.*name="token" value="\([0-9a-f]*\)".*/\1/p' | head -n 1)
[ -n "$token" ] || die "the cache page carries no form token"

# time_through NAME PATH [POST BODY] -> prints seconds and bytes of the whole answer.
time_through() {
  local name=$1 path=$2 body=${3:-} out
  local args=("${via[@]}" -b "$cookie" -o "$work/page.html" -w '%{http_code} %{time_total} %{size_download}')
  [ -n "$body" ] && args+=(--data "$body")
  out=$(curl "${args[@]}" "$interface$path") || die "$name: curl failed"
  read -r code seconds bytes <<<"$out"
  [ "$code" = 200 ] || die "$name: status $code"
  printf '%-28s %8.3f s  %9d bytes (through the daemon)\n' "$name" "$seconds" "$bytes"
  awk -v s="$seconds" 'BEGIN { exit !(s > 1) }' && slow=1
  return 0
}
time_through /connections /connections
grep -q "Active Connections" "$work/page.html" || die "/connections: not the connections page"
time_through "/cache listing everything" /cache "show=yes&allsizes=on&token=$token"
grep -c "/object/" "$work/page.html" | awk '{ print "  (" $1 " lines name an object)" }'
touch "$hold"
[ "$slow" = 0 ] || { echo "some page took more than 1 s"; exit 1; }
