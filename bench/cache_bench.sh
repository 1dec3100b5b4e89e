#!/usr/bin/env bash
# What the object cache gives and what it costs.
#
#   bench/cache_bench.sh [path/to/quorvelin]
#
# 1. peers: cache hits beside the peer with a memory cache. bench/peer_bench.sh runs the shared
#    peer bench with squid only (PEERS) and the cache cases (1k-cache, 64k-cache, 1m-cache: the
#    origin sends Cache-Control: max-age=3600; 1k-nostore), quorvelin from the sample configuration
#    (its cache on, the store in the run's temporary directory), THREADS x CONNECTIONS keep-alive
#    wrk clients; then quorvelin's req/s over squid's per case (goal for 1k and 64k: 1.5).
# 2. zerocopy: a 1 MiB object fetched twice (a miss, then a hit), each fetch with the daemon under
#    strace (reads, writes, sends, sendfile, mmap/mremap) and bench/send_source.c preloaded (which
#    mapping each sent piece of 4 KiB or more came from). PASS when the hit sends the head and the
#    body and nothing more to the client, reads nothing from the origin or from a file, and the
#    body leaves from the mapping of the object's store file (or by sendfile from that file).
# 3. memory: the daemon with a MEMORY_SIZE memory budget (memory_free_extra FREE_EXTRA,
#    clean_interval 1, one disk store of STORE_SIZE) fetches OBJECTS distinct 64 KiB objects twice
#    (misses, then hits from the store), then again with the cache off; resident memory after each
#    pass (VmRSS and its anonymous, file and shared parts, and the peak VmHWM), the budget, and what
#    the cache adds to the resident memory of the run without it (the fixed overhead).
#
# 4. hits (not in the default PARTS): cache-hit req/s of 1 KiB and 64 KiB objects through this
#    build and, with BASELINE=path/to/older/quorvelin, through that one in alternating runs
#    (HIT_ROUNDS, 3), medians and the ratio of this build's rate over the baseline's.
#
# Tunables (environment): PARTS ("peers zerocopy memory"), DURATION (seconds per wrk run, 10),
# CONNECTIONS (50), THREADS (2), ROUNDS (peer bench rounds, 1), MEMORY_SIZE (32M), FREE_EXTRA (4M),
# STORE_SIZE (256M), OBJECTS (2000), PEER_BENCH, QV_LOGLEVEL, QV_ARGS.
# About 3 minutes with the defaults, 8 with ROUNDS=3. Needs nginx, wrk, curl, python3, strace and a
# C compiler (scripts/deps.sh --bench), and for the peers part the peer bench's install-peers.sh
# (root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
PARTS=${PARTS:-peers zerocopy memory}
ROUNDS=${ROUNDS:-1}
MEMORY_SIZE=${MEMORY_SIZE:-32M}
FREE_EXTRA=${FREE_EXTRA:-4M}
STORE_SIZE=${STORE_SIZE:-256M}
OBJECTS=${OBJECTS:-2000}
HIT_ROUNDS=${HIT_ROUNDS:-3}
peer_bench=${PEER_BENCH:-$root/../shared/peer-bench}
bench_name=cache_bench
# Every object of this benchmark's origin is fresh for an hour, as the peer bench's are.
NGINX_DIRECTIVES="expires 1h;"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"

wants() { [[ " $PARTS " == *" $1 "* ]]; }

# bytes SIZE -> SIZE (with a K, M or G suffix) in bytes.
bytes() {
  awk -v s="$1" 'BEGIN { n = s + 0; u = toupper(substr(s, length(s)))
    print n * (u == "K" ? 1024 : u == "M" ? 1048576 : u == "G" ? 1073741824 : 1) }'
}

# The sample configuration's cache, switched on or off (CACHE_MODE), with the memory budget and
# the first disk store of the memory part when MEMORY_LIMITS is 1; lib.sh has already put the
# stores into the run's directory.
CACHE_MODE=on MEMORY_LIMITS=0
qv_config_hook() {
  python3 - "$1" "$CACHE_MODE" "$MEMORY_LIMITS" "$MEMORY_SIZE" "$FREE_EXTRA" "$STORE_SIZE" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, mode, limits, memory, extra, store_size = sys.argv[1:7]
tree = ET.parse(path)
cache = tree.getroot().find("cache")
if cache is None:
    sys.exit("the sample configuration has no cache section")

def field(parent, name, text):
    node = parent.find(name)
    if node is None:
        sys.exit("the sample configuration's cache has no " + name)
    node.text = text

field(cache, "enabled", "true" if mode == "on" else "false")
if limits == "1":
    field(cache, "memory_size", memory)
    field(cache, "memory_free_extra", extra)
    field(cache, "clean_interval", "1")
    stores = [s for s in cache.findall("store") if (s.findtext("directory") or "").strip()]
    if not stores:
        sys.exit("the sample configuration's cache has no disk store")
    for n, store in enumerate(stores):
        field(store, "enabled", "true" if n == 0 else "false")
    field(stores[0], "size_limit", store_size)
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
}

# ---------------------------------------------------------------- 1. hits beside squid
peers_part() {
  echo
  echo "== cache hits beside squid (peer bench: $THREADS wrk threads, $CONNECTIONS keep-alive clients, ${DURATION}s per run, $ROUNDS round(s))"
  if ! command -v squid >/dev/null && [ ! -x /usr/sbin/squid ]; then
    echo "skipped: the peers are not installed; as root run $peer_bench/install-peers.sh"
    return
  fi
  [ -x "$peer_bench/proxybench.sh" ] || { echo "skipped: no peer bench at $peer_bench (set PEER_BENCH)"; return; }
  local out=$work/peers.txt status=0
  PEER_BENCH=$peer_bench PEERS=squid CASES="1k-cache:/1k:1024 64k-cache:/64k:65536 1m-cache:/1m:1048576 1k-nostore:/nostore/1k:1024" \
    "$root/bench/peer_bench.sh" -b "$bin" -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" \
    -r "$ROUNDS" 2>&1 | tee "$out" || status=$?
  [ "$status" -eq 0 ] || echo "warning: the peer bench ended with status $status"
  echo
  echo "quorvelin / squid, req/s of the same run (goal: 1.5 for 1k-cache and 64k-cache)"
  awk '/^## results/ { table = 1; next } /^## resident/ { table = 0 }
    table && ($2 == "squid" || $2 == "quorvelin") { rps[$1, $2] = $3; seen[$1] = 1 }
    END {
      printf "%-11s %10s %14s %7s %s\n", "case", "squid", "quorvelin", "ratio", "goal"
      split("1k-cache 64k-cache 1m-cache 1k-nostore", cases, " ")
      for (i = 1; i <= 4; i++) {
        c = cases[i]
        if (!seen[c]) { printf "%-11s %10s %14s %7s %s\n", c, "-", "-", "-", "no figures"; continue }
        s = rps[c, "squid"] + 0; q = rps[c, "quorvelin"] + 0
        r = s > 0 ? q / s : 0
        goal = (c == "1k-cache" || c == "64k-cache") ? (r >= 1.5 ? "met" : "NOT met") : "-"
        printf "%-11s %10.0f %14.0f %7.2f %s\n", c, s, q, r, goal
      }
    }' "$out"
}

# ---------------------------------------------------------------- 2. zero-copy hit
# trace_fetch NAME URL: one fetch through the proxy with the daemon under strace; the trace goes to
# $work/trace-NAME.* (one file per thread), the head to $work/head-NAME, the body to $work/body-NAME.
trace_fetch() {
  local name=$1 url=$2 tracer task attached
  rm -f "$work/trace-$name".*
  strace -f -ff -qq -yy -s 0 -o "$work/trace-$name" \
    -e trace=read,recvfrom,recvmsg,pread64,readv,preadv,sendto,sendmsg,write,writev,pwrite64,sendfile,splice,mmap,mremap,munmap \
    -p "$qv_pid" 2>"$work/strace-$name.err" &
  tracer=$!
  pids+=("$tracer")
  for _ in $(seq 200); do
    attached=1
    for task in /proc/"$qv_pid"/task/*; do
      [ "$(awk '/^TracerPid/ { print $2 }' "$task/status" 2>/dev/null || echo 0)" != 0 ] || attached=0
    done
    [ "$attached" = 1 ] && break
    sleep 0.05
  done
  [ "$attached" = 1 ] || die "strace did not attach to quorvelin: $(head -c 300 "$work/strace-$name.err")"
  : >"$work/sends"
  curl -sS --max-time 30 -x "http://127.0.0.1:$qv_port" -D "$work/head-$name" -o "$work/body-$name" "$url" ||
    die "the $name fetch through quorvelin failed"
  cp "/proc/$qv_pid/maps" "$work/maps-$name"
  cp "$work/sends" "$work/sends-$name"
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  cmp -s "$work/body-$name" "$work/www/1m.bin" || die "the $name fetch did not return the origin's 1 MiB"
}

zerocopy_part() {
  echo
  echo "== 1 MiB hit without copies (strace and a preloaded send recorder)"
  command -v strace >/dev/null || { echo "skipped: strace is missing (scripts/deps.sh --bench)"; return; }
  cc -O2 -shared -fPIC -o "$work/send_source.so" "$root/bench/send_source.c" -ldl
  CACHE_MODE=on MEMORY_LIMITS=0
  QV_SEND_LOG=$work/sends QV_SEND_MIN=1024 LD_PRELOAD=$work/send_source.so \
    start_quorvelin "$bin" "$work/zc" false
  local url="http://127.0.0.1:$nginx_port/1m.bin"
  trace_fetch miss "$url"
  trace_fetch hit "$url"
  python3 - "$work" "$qv_port" "$nginx_port" "$work/zc" "$(stat -c %s "$work/www/1m.bin")" <<'PY'
import glob, os, re, sys

work, qv_port, origin_port, run_dir, body = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
stores = [os.path.realpath(p) for p in glob.glob(os.path.join(run_dir, "cache-store*"))]
WRITES = {"write", "writev", "sendto", "sendmsg", "pwrite64"}
READS = {"read", "recvfrom", "recvmsg", "pread64", "readv", "preadv"}
# name(fd<what the descriptor is>, ...) = result; a TCP descriptor reads TCP:[local->peer].
FD = r"(\d+)<(TCP:\[[^\]]*\]|[^>]*)>"
CALL = re.compile(r"^(\w+)\(" + FD + r"(.*)\)\s+=\s+(-?\d+)")
MAP = re.compile(r"^(mmap)\([^,]*, (\d+),|^(mremap)\([^,]*, \d+, (\d+),")

def in_store(path):
    return any(path.startswith(s + "/") for s in stores)

def kind(fd_text):
    if fd_text.startswith("TCP:["):
        if ":%s->" % qv_port in fd_text:
            return "client"
        return "origin" if "->127.0.0.1:%s]" % origin_port in fd_text else "socket"
    if in_store(fd_text):
        return "store"
    return "file" if fd_text.startswith("/") else "other"

def trace(name):
    f = dict(client=0, calls=0, sendfile=0, spliced=0, origin_in=0, origin_out=0, file_read=0, store_read=0,
             from_store_file=0, by_call={}, maps=[])
    for path in glob.glob(os.path.join(work, "trace-%s.*" % name)):
        for line in open(path, errors="replace"):
            m = MAP.match(line)
            if m and "= 0x" in line:
                target = re.search(r"<(/[^>]*)>", line)
                what = "store file" if target and in_store(target.group(1)) else \
                    (target.group(1) if target else "anonymous")
                f["maps"].append("%s %d KiB %s" % (m.group(1) or m.group(3), int(m.group(2) or m.group(4)) // 1024, what))
                continue
            m = CALL.match(line)
            if not m or int(m.group(5)) <= 0:
                continue
            call, where, rest, n = m.group(1), kind(m.group(3)), m.group(4), int(m.group(5))
            other = re.search(", " + FD, rest)  # sendfile's and splice's second descriptor
            if call in WRITES and where == "client":
                f["client"] += n
                f["calls"] += 1
                f["by_call"][call] = f["by_call"].get(call, 0) + 1
            elif call in WRITES and where == "origin":
                f["origin_out"] += n
            elif call in READS and where in ("origin", "store", "file"):
                f[{"origin": "origin_in", "store": "store_read", "file": "file_read"}[where]] += n
            elif call in ("sendfile", "splice"):
                # sendfile(out, in, ...) and splice(in, offset, out, ...): moved without a copy.
                src, dst = (other.group(2) if other else "", m.group(3)) if call == "sendfile" else \
                    (m.group(3), other.group(2) if other else "")
                if kind(dst) == "client":
                    f["sendfile" if call == "sendfile" else "spliced"] += n
                if kind(src) == "store":
                    f["from_store_file"] += n
                elif kind(src) == "origin":
                    f["origin_in"] += n
    return f

def mapping_of(maps, address, length):
    for line in open(maps):
        parts = line.split(None, 5)
        start, end = (int(x, 16) for x in parts[0].split("-"))
        if start <= address and address + length <= end:
            path = parts[5].strip() if len(parts) > 5 else ""
            return "store file" if path and in_store(path) else (path or "anonymous")
    return "unmapped"

def sources(name):
    out = {}
    for line in open(os.path.join(work, "sends-%s" % name)):
        fd, address, n = line.split()
        where = mapping_of(os.path.join(work, "maps-%s" % name), int(address, 16), int(n))
        out[where] = out.get(where, 0) + int(n)
    return out

def head(name):
    return open(os.path.join(work, "head-%s" % name), "rb").read().decode("latin-1")

def x_cache(name):
    found = re.search(r"(?im)^x-cache:\s*(.*?)\s*$", head(name))
    return found.group(1) if found else "(none)"

row = "%-5s %9s %5s %9s %8s %11s %9s %10s %5s  %s"
print(row % ("fetch", "to_client", "calls", "sendfile", "spliced", "from_origin", "file_read", "store_read",
             "head", "X-Cache"))
figures = {name: trace(name) for name in ("miss", "hit")}
for name, f in figures.items():
    print(row % (name, f["client"], f["calls"], f["sendfile"], f["spliced"], f["origin_in"], f["file_read"],
                 f["store_read"], len(head(name)), x_cache(name)))
for name, f in figures.items():
    calls = ", ".join("%s %d" % kv for kv in sorted(f["by_call"].items())) or "none"
    src = ", ".join("%s %d B" % kv for kv in sorted(sources(name).items())) or "nothing recorded"
    print("%s: client writes by call: %s; sent pieces came from: %s" % (name, calls, src))
    print("%s: mappings made: %s" % (name, "; ".join(f["maps"]) or "none"))

hit = figures["hit"]
sent = hit["client"] + hit["sendfile"] + hit["spliced"]
expected = len(head("hit")) + body
from_file = sources("hit").get("store file", 0) + hit["from_store_file"]
problems = []
if hit["origin_in"] or hit["origin_out"]:
    problems.append("the hit went to the origin (%d bytes in)" % hit["origin_in"])
if sent != expected:
    problems.append("%d bytes to the client, expected %d (head and body)" % (sent, expected))
if hit["store_read"] or hit["file_read"] >= 65536:
    problems.append("%d bytes read from the store, %d from other files" % (hit["store_read"], hit["file_read"]))
if from_file < body:
    problems.append("only %d body bytes left from the object's store file (its mapping, sendfile or splice)"
                    % from_file)
print("%s zero-copy 1 MiB hit: %d bytes to the client (%d in %d write calls, %d by sendfile, %d spliced; head %d"
      " + body %d), %d from the origin, %d read from the store, %d body bytes straight from the object's file%s"
      % ("FAIL" if problems else "PASS", sent, hit["client"], hit["calls"], hit["sendfile"], hit["spliced"],
         len(head("hit")), body, hit["origin_in"], hit["store_read"], from_file,
         ": " + "; ".join(problems) if problems else ""))
PY
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

# ---------------------------------------------------------------- 3. memory within the budget
# fill PASS: every object fetched once through the proxy on four keep-alive connections, each
# answer checked; prints "seconds X-Cache-counts".
fill() {
  python3 - "$qv_port" "$nginx_port" "$OBJECTS" "$work/www/64k.bin" <<'PY'
import http.client, sys, threading, time
proxy, origin, count, model = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), open(sys.argv[4], "rb").read()
lanes, counts, errors, lock = 4, {}, [], threading.Lock()

def lane(k):
    conn = http.client.HTTPConnection("127.0.0.1", proxy, timeout=30)
    for i in range(k, count, lanes):
        try:
            conn.request("GET", "http://127.0.0.1:%s/obj/%d.bin" % (origin, i), headers={"Host": "127.0.0.1:" + origin})
            reply = conn.getresponse()
            data = reply.read()
            tag = (reply.getheader("X-Cache") or "none").split()[0]
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", proxy, timeout=30)
            with lock:
                errors.append("object %d: %s" % (i, e))
            continue
        with lock:
            counts[tag] = counts.get(tag, 0) + 1
            if reply.status != 200 or data != model:
                errors.append("object %d: status %d, %d bytes" % (i, reply.status, len(data)))
    conn.close()

start = time.time()
threads = [threading.Thread(target=lane, args=(k,)) for k in range(lanes)]
for t in threads: t.start()
for t in threads: t.join()
if errors:
    sys.stderr.write("%d failed fetches, first: %s\n" % (len(errors), errors[0]))
    sys.exit(1)
print("%.1f %s" % (time.time() - start, ",".join("%s:%d" % kv for kv in sorted(counts.items()))))
PY
}

# rss_line LABEL: the daemon's resident memory now, in KiB.
rss_line() {
  printf '%-26s %9s %9s %9s %9s %9s\n' "$1" "$(proc_field "$qv_pid" VmRSS)" "$(proc_field "$qv_pid" RssAnon)" \
    "$(proc_field "$qv_pid" RssFile)" "$(proc_field "$qv_pid" RssShmem)" "$(proc_field "$qv_pid" VmHWM)"
}

memory_run() {
  local mode=$1 dir=$work/mem-$1 pass result
  CACHE_MODE=$mode MEMORY_LIMITS=1
  start_quorvelin "$bin" "$dir" false
  for pass in 1 2; do
    result=$(fill) || { qv_logs "$dir" >&2; die "the fill through quorvelin (cache $mode) failed"; }
    rss_line "cache $mode, pass $pass (${result%% *}s)"
    echo "${result#* }" >"$dir/x-cache-$pass"
  done
  # Cleaning runs when a request finds the memory over budget and the last cleaning is at least
  # clean_interval old: one more request a little later lets the last one of the fill happen.
  sleep 1.5
  fill_one "$dir"
  rss_line "cache $mode, settled"
  cp "/proc/$qv_pid/status" "$dir/status"
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

# fill_one DIR: one object fetched again, its head kept in DIR/head.
fill_one() {
  curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -D "$1/head" -o /dev/null \
    "http://127.0.0.1:$nginx_port/obj/0.bin" || die "a fetch through quorvelin failed"
}

memory_part() {
  echo
  echo "== resident memory: budget $MEMORY_SIZE (free extra $FREE_EXTRA, clean_interval 1, store $STORE_SIZE), $OBJECTS x 64 KiB objects twice"
  mkdir -p "$work/www/obj"
  local i
  for ((i = 0; i < OBJECTS; i++)); do ln -s ../64k.bin "$work/www/obj/$i.bin"; done
  printf '%-26s %9s %9s %9s %9s %9s   (KiB)\n' "" VmRSS RssAnon RssFile RssShmem VmHWM
  memory_run on
  memory_run off
  local on_dir=$work/mem-on off_dir=$work/mem-off
  echo "X-Cache with the cache on: pass 1 $(cat "$on_dir/x-cache-1"); pass 2 $(cat "$on_dir/x-cache-2")"
  echo "disk store after the run: $(find "$on_dir"/cache-store* -type f ! -name 'journal*' | wc -l) files," \
    "$(du -sk "$on_dir"/cache-store* | awk '{ s += $1 } END { print s + 0 }') KiB"
  # The budget counts the bytes of the mapped objects; resident memory counts whole pages.
  local object pages
  object=$(($(stat -c %s "$on_dir/head") + 64 * 1024))
  pages=$(((object + 4095) / 4096))
  awk -v b="$(($(bytes "$MEMORY_SIZE") / 1024))" -v objects="$OBJECTS" -v object="$object" -v pages="$pages" '
    function field(file, name,   line, parts) {
      while ((getline line < file) > 0) { split(line, parts, /[ \t]+/); if (parts[1] == name ":") value = parts[2] }
      close(file); return value + 0 }
    BEGIN {
      on = ARGV[1]; off = ARGV[2]; ARGC = 1
      rss = field(on, "VmRSS"); base = field(off, "VmRSS")
      mapped = field(on, "RssFile") + field(on, "RssShmem") - field(off, "RssFile") - field(off, "RssShmem")
      anon = field(on, "RssAnon") - field(off, "RssAnon")
      allowed = int(b * pages * 4096 / object)
      printf "budget %d KiB; objects of %d bytes take %d pages each, so at most %d KiB resident\n", b, object, pages, allowed
      printf "settled RSS: with cache %d KiB, without cache %d KiB (the fixed overhead); the cache adds %d KiB:\n", rss, base, rss - base
      printf "  %d KiB of object mappings (RssFile + RssShmem), %.0f%% of the budget\n", mapped, 100 * mapped / b
      printf "  %d KiB anonymous (index and parsed heads of %d stored objects: %.2f KiB each)\n", anon, objects, anon / objects
      hwm = field(on, "VmHWM"); hwm_off = field(off, "VmHWM")
      printf "peak (VmHWM): with cache %d KiB, without %d KiB: +%d KiB, %.0f%% of the budget (between cleanings, at most one a second)\n",
        hwm, hwm_off, hwm - hwm_off, 100 * (hwm - hwm_off) / b
      printf "%s object mappings within the budget (settled): %d <= %d KiB\n", mapped <= allowed ? "PASS" : "FAIL", mapped, allowed
    }' "$on_dir/status" "$off_dir/status"
}

# ---------------------------------------------------------------- 4. hit rate against a baseline
# hits_part: req/s of cache hits (1 KiB and 64 KiB objects, fresh for an hour) through this build
# and, with BASELINE, through that build in alternating wrk runs (HIT_ROUNDS each), medians and
# this build's rate over the baseline's.
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : 0 }'; }

hits_part() {
  echo
  echo "== cache hits ($THREADS wrk threads, $CONNECTIONS keep-alive clients, ${DURATION}s per run, $HIT_ROUNDS round(s))"
  CACHE_MODE=on MEMORY_LIMITS=0
  local builds=("$bin") names=(this) port=() n object url round
  if [ -n "${BASELINE:-}" ]; then
    builds+=("$(cd "$(dirname "$BASELINE")" && pwd)/$(basename "$BASELINE")")
    names+=(baseline)
  fi
  for n in "${!builds[@]}"; do
    start_quorvelin "${builds[$n]}" "$work/hits-${names[$n]}" false
    port+=("$qv_port")
  done
  printf "%-6s %14s %14s %7s\n" object this baseline ratio
  for object in 1k.bin 64k.bin; do
    url="http://127.0.0.1:$nginx_port/$object"
    for n in "${!builds[@]}"; do
      # Stored by the first fetch, a hit from the second on.
      for _ in 1 2; do curl -sS -o /dev/null -x "http://127.0.0.1:${port[$n]}" "$url"; done
      : >"$work/hits-${names[$n]}.rps"
    done
    for round in $(seq "$HIT_ROUNDS"); do
      for n in "${!builds[@]}"; do
        run_wrk "$url" "${port[$n]}" | awk '{ print $1 }' >>"$work/hits-${names[$n]}.rps"
      done
    done
    local this base=-
    this=$(median <"$work/hits-this.rps")
    [ -n "${BASELINE:-}" ] && base=$(median <"$work/hits-baseline.rps")
    awk -v o="$object" -v t="$this" -v b="$base" 'BEGIN {
      printf "%-6s %14.0f %14s %7s\n", o, t, b, (b + 0 > 0 ? sprintf("%.3f", t / b) : "-") }'
  done
}

# The peer bench first, before this script's own origin exists.
wants peers && peers_part
if wants memory || wants zerocopy || wants hits; then
  start_nginx 1m.bin:$((1024 * 1024)) 64k.bin:$((64 * 1024)) 1k.bin:1024
fi
wants hits && hits_part
wants zerocopy && zerocopy_part
wants memory && memory_part
exit 0
