#!/usr/bin/env bash
# What going through an HTTP parent costs: a 1 MiB object fetched through quorvelin straight from
# the origin (nginx), and through quorvelin whose forwarding rule sends it to a second quorvelin as
# its parent; then the CPU cost of one CARP choice (bench/carp_choice.cc linked with the build's
# library).
#
#   bench/parent_bench.sh [build-dir]
#
# Prints requests/s and p99 of both ways, their ratio "parent / direct", and ns per CARP choice.
# Tunables (environment): DURATION (seconds per wrk run, 10), CONNECTIONS (20), THREADS (2),
# NGINX_WORKERS (1), MEMBERS (CARP members, 4), QV_LOGLEVEL, QV_ARGS.
# Needs nginx, wrk, curl, python3 and a C++ compiler (scripts/deps.sh --bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/quorvelin
bench_name=parent_bench
CONNECTIONS=${CONNECTIONS:-20}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_nginx 1m.bin:1048576
object="http://127.0.0.1:$nginx_port/1m.bin"

# Both daemons without their cache: every request of either way reaches the origin, so the
# figures compare the ways, not a cache hit against a miss.
cache_off() {
  python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
for enabled in tree.getroot().findall("./cache/enabled"):
    enabled.text = "false"
tree.write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
PY
}

# The parent: a quorvelin that fetches directly.
qv_config_hook() { cache_off "$1"; }
start_quorvelin "$bin" "$work/parent" false
parent_port=$qv_port

# The child: the same configuration with one forwarding rule naming the parent.
qv_config_hook() {
  cache_off "$1"
  python3 - "$1" "$parent_port" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, port = sys.argv[1:3]
tree = ET.parse(path)
top = tree.getroot()
for old in top.findall("forward"):
    top.remove(old)
forward = ET.SubElement(top, "forward")
for name, value in [("enabled", "true"), ("carp", "false"), ("carp_modulus", "0")]:
    ET.SubElement(forward, name).text = value
rule = ET.SubElement(forward, "forward")
for name, value in [("enabled", "true"), ("comment", "bench parent"), ("groups", ""),
                    ("profiles", ""), ("host", "127.0.0.1"), ("user", ""), ("password", ""),
                    ("domain", ""), ("port", port), ("icp_role", "none"), ("icp_port", "0"),
                    ("type", "http"), ("protocols", "http")]:
    ET.SubElement(rule, name).text = value
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
}
start_quorvelin "$bin" "$work/child" false
child_port=$qv_port
unset -f qv_config_hook

for port in "$parent_port" "$child_port"; do
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$port" -o /dev/null -w '%{http_code}' \
    "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin on $port does not relay the object (status $code)"
done
grep -q "proxy 127.0.0.1:$parent_port" "$work/child/native.log" 2>/dev/null ||
  echo "note: the child's native log does not show the parent (log level too low to tell)"

read -r direct_rps direct_p99 direct_errors <<<"$(run_wrk "$object" "$parent_port")"
read -r parent_rps parent_p99 parent_errors <<<"$(run_wrk "$object" "$child_port")"
[ "$direct_errors" -eq 0 ] && [ "$parent_errors" -eq 0 ] ||
  die "errors: direct $direct_errors, through the parent $parent_errors"
echo "1 MiB, $CONNECTIONS connections, ${DURATION}s each"
echo "direct:              $direct_rps requests/s, p99 $direct_p99"
echo "through the parent:  $parent_rps requests/s, p99 $parent_p99"
awk -v p="$parent_rps" -v d="$direct_rps" 'BEGIN { printf "ratio parent/direct: %.3f\n", p / d }'

[ -f "$build/libqvcore_shared.so" ] || die "no library in $build (build it first)"
c++ -std=c++20 -O2 -I "$root/src" -o "$work/carp_choice" "$root/bench/carp_choice.cc" \
  -L "$build" -lqvcore_shared -Wl,-rpath,"$build" -lpugixml -lpthread
"$work/carp_choice" "${MEMBERS:-4}" 2000000
