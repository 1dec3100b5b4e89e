#!/usr/bin/env bash
# What going through an HTTP parent costs: a 1 MiB object fetched through quorvelin straight from
# the origin (nginx), through quorvelin whose forwarding rule names nginx itself as the parent
# (nginx answers absolute-form requests from its files just as it answers the origin form, so the
# parent adds no cost of its own and the difference is what the proxy's parent path costs), and
# through quorvelin whose rule names a second quorvelin as the parent (two proxies on the way:
# the second one's own work is in that figure); then the CPU cost of one CARP choice
# (bench/carp_choice.cc linked with the build's library).
#
#   bench/parent_bench.sh [build-dir]
#
# Prints the median requests/s and p99 of each way over ROUNDS alternating rounds, the ratios
# "parent / direct", and ns per CARP choice. Goal: the nginx-parent ratio at least 0.9.
# Tunables (environment): ROUNDS (3), DURATION (seconds per wrk run, 10), CONNECTIONS (20),
# THREADS (2), NGINX_WORKERS (1), MEMBERS (CARP members, 4), QV_LOGLEVEL, QV_ARGS.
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

# Every daemon without its cache: every request of each way reaches the origin, so the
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

# A configuration with one forwarding rule naming the parent on 127.0.0.1:$1.
forward_to() {
  python3 - "$2" "$1" <<'PY'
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

# Straight to the origin; it is also the parent of the two-proxy way.
qv_config_hook() { cache_off "$1"; }
start_quorvelin "$bin" "$work/direct" false
direct_port=$qv_port

qv_config_hook() {
  cache_off "$1"
  forward_to "$nginx_port" "$1"
}
start_quorvelin "$bin" "$work/nginx-parent" false
nginx_parent_port=$qv_port

qv_config_hook() {
  cache_off "$1"
  forward_to "$direct_port" "$1"
}
start_quorvelin "$bin" "$work/qv-parent" false
qv_parent_port=$qv_port
unset -f qv_config_hook

for port in "$direct_port" "$nginx_parent_port" "$qv_parent_port"; do
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$port" -o /dev/null -w '%{http_code}' \
    "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin on $port does not relay the object (status $code)"
done
for check in "nginx-parent:$nginx_port" "qv-parent:$direct_port"; do
  grep -q "proxy 127.0.0.1:${check#*:}" "$work/${check%%:*}/native.log" 2>/dev/null ||
    echo "note: ${check%%:*}'s native log does not show its parent (log level too low to tell)"
done

ways=(direct nginx-parent qv-parent)
declare -A port_of=([direct]=$direct_port [nginx-parent]=$nginx_parent_port
  [qv-parent]=$qv_parent_port)
declare -A rates p99s
for ((round = 0; round < ${ROUNDS:-3}; round++)); do
  for way in "${ways[@]}"; do
    read -r rps p99 errors <<<"$(run_wrk "$object" "${port_of[$way]}")"
    [ "$errors" -eq 0 ] || die "$way: $errors errors"
    rates[$way]+="$rps "
    p99s[$way]+="$p99 "
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "1 MiB, $CONNECTIONS connections, ${ROUNDS:-3} rounds of ${DURATION}s"
declare -A rate
for way in "${ways[@]}"; do
  rate[$way]=$(median <<<"${rates[$way]}")
  printf '%-24s %s requests/s (rounds: %s), p99 %s\n' "$way:" "${rate[$way]}" \
    "${rates[$way]% }" "${p99s[$way]% }"
done
awk -v n="${rate[nginx-parent]}" -v q="${rate[qv-parent]}" -v d="${rate[direct]}" 'BEGIN {
  printf "ratio nginx as parent / direct:      %.3f\n", n / d
  printf "ratio quorvelin as parent / direct:  %.3f (two proxies on the way)\n", q / d }'

[ -f "$build/libqvcore_shared.so" ] || die "no library in $build (build it first)"
c++ -std=c++20 -O2 -I "$root/src" -o "$work/carp_choice" "$root/bench/carp_choice.cc" \
  -L "$build" -lqvcore_shared -Wl,-rpath,"$build" -lpugixml -lpthread
"$work/carp_choice" "${MEMBERS:-4}" 2000000
