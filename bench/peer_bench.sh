#!/usr/bin/env bash
# quorvelin beside the other forward proxies in one run of the shared peer bench (its
# proxybench.sh: wrk against an nginx origin, every proxy in the same run, ratios to the best
# peer and to direct nginx, resident memory before and after).
#
#   bench/peer_bench.sh [-b path/to/quorvelin] [proxybench.sh options, e.g. -r 3]
#
# The peer bench lives in PEER_BENCH (default: ../shared/peer-bench beside the checkout); its
# install-peers.sh must have run once (as root). This script starts the origin and the peers
# with its start-peers.sh, quorvelin from the sample configuration with the access log on (the
# benchmark clients allowed, QV_ARGS for extra daemon options), runs proxybench.sh with every
# target and stops what it started.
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

peers=(squid tinyproxy privoxy e2guardian)
stop_peers() { "$peer_bench/stop-peers.sh" nginx "${peers[@]}" >/dev/null 2>&1 || true; }
trap 'stop_peers; cleanup' EXIT

"$peer_bench/start-peers.sh" nginx "${peers[@]}" >"$work/start-peers.log" 2>&1 ||
  die "the peers did not start: $(tail -n 5 "$work/start-peers.log")"
start_quorvelin "$bin" "$work/qv" false
echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1) on 127.0.0.1:$qv_port, access log on"
"$peer_bench/proxybench.sh" "$@" squid=127.0.0.1:13128 tinyproxy=127.0.0.1:18888 \
  privoxy=127.0.0.1:18118 e2guardian=127.0.0.1:18180 "quorvelin=127.0.0.1:$qv_port"
echo "quorvelin access records: $(wc -l <"$work/qv/access.log")"
