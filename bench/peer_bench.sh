#!/usr/bin/env bash
# quorvelin beside the other forward proxies in one run of the shared peer bench (its
# proxybench.sh: wrk against an nginx origin, every proxy in the same run, ratios to the best
# peer and to direct nginx, resident memory before and after).
#
#   bench/peer_bench.sh [-b path/to/quorvelin] [proxybench.sh options, e.g. -r 3]
#
# The peer bench lives in PEER_BENCH (default: ../shared/peer-bench beside the checkout); its
# install-peers.sh must have run once (as root). This script starts the origin and the peers
# (PEERS, default "squid tinyproxy privoxy e2guardian") with its start-peers.sh, quorvelin from
# the sample configuration with the access log on (the benchmark clients allowed, QV_ARGS for
# extra daemon options), runs proxybench.sh with every target (its CASES and options apply), says
# how quorvelin served the requests (cache codes of its access log) and stops what it started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/quorvelin
if [ "${1:-}" = -b ]; then
  bin=${2:?-b needs the path of the quorvelin binary}
  shift 2
fi
peer_bench=${PEER_BENCH:-$root/../shared/peer-bench}
bench_name=peer_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
[ -x "$peer_bench/proxybench.sh" ] || die "no peer bench at $peer_bench (set PEER_BENCH)"
command -v squid >/dev/null || [ -x /usr/sbin/squid ] ||
  die "the peers are not installed: run $peer_bench/install-peers.sh as root"

# PEERS (default: all four) names the peers to run beside quorvelin, e.g. PEERS=squid.
read -r -a peers <<<"${PEERS:-squid tinyproxy privoxy e2guardian}"
targets=()
for peer in "${peers[@]}"; do
  case $peer in
    squid) targets+=(squid=127.0.0.1:13128) ;;
    tinyproxy) targets+=(tinyproxy=127.0.0.1:18888) ;;
    privoxy) targets+=(privoxy=127.0.0.1:18118) ;;
    e2guardian) targets+=(e2guardian=127.0.0.1:18180) ;;
    *) die "unknown peer in PEERS: $peer" ;;
  esac
done
stop_peers() { "$peer_bench/stop-peers.sh" nginx "${peers[@]}" >/dev/null 2>&1 || true; }
trap 'stop_peers; cleanup' EXIT

"$peer_bench/start-peers.sh" nginx "${peers[@]}" >"$work/start-peers.log" 2>&1 ||
  die "the peers did not start: $(tail -n 5 "$work/start-peers.log")"
# Logs that reach their size limit are kept (-j 2), so that every access record can be counted.
start_quorvelin "$bin" "$work/qv" false -j 2
echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1) on 127.0.0.1:$qv_port, access log on"
"$peer_bench/proxybench.sh" "$@" "${targets[@]}" "quorvelin=127.0.0.1:$qv_port"
# How quorvelin served them: the cache code before the "/" of each record's fourth field, in the
# access log and the ones it handed over at its size limit.
cat "$work/qv"/*access.log* | awk 'NF >= 4 && $1 !~ /^#/ { split($4, code, "/"); n[code[1]]++; total++ }
  END { printf "quorvelin access records: %d (", total
        for (c in n) { printf "%s%s %d", sep, c, n[c]; sep = ", " }
        print ")" }'
