#!/usr/bin/env bash
# What the URL blacklist costs: a category database of DOMAINS (1,000,000) generated domains in a
# few categories (with some path entries), the time the daemon takes to read it at start-up and
# its resident memory with the database loaded against the same daemon without it; then 1 KiB
# throughput through the daemon with the blacklist on (deny rules over every category, matching
# nothing the bench asks for) and off, in alternating rounds, medians compared.
#
#   bench/urlbl_bench.sh [path/to/quorvelin]
#
# Goals: the load in a few seconds, under 100 MB of resident memory for the database, and a
# request cost of a hash lookup per host suffix (the on/off ratio close to 1).
#
# Tunables (environment): DOMAINS (1000000), CATEGORIES (8), ROUNDS (3), DURATION (seconds per
# wrk run, 10), CONNECTIONS (50), THREADS (wrk threads, 2), NGINX_WORKERS (1), QV_LOGLEVEL,
# QV_ARGS (extra daemon options). Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
bench_name=urlbl_bench
ROUNDS=${ROUNDS:-3}
DOMAINS=${DOMAINS:-1000000}
CATEGORIES=${CATEGORIES:-8}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The database: DOMAINS names spread over CATEGORIES folders, one in a hundred also with a path
# entry in the urls list.
database=$work/db
python3 - "$database" "$DOMAINS" "$CATEGORIES" <<'PY'
import os, random, sys
root, count, categories = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
letters = "abcdefghijklmnopqrstuvwxyz0123456789"
tlds = ["com", "net", "org", "info", "de", "io"]
files = []
for c in range(categories):
    os.makedirs(os.path.join(root, "cat%d" % c), exist_ok=True)
    files.append((open(os.path.join(root, "cat%d" % c, "domains"), "w"),
                  open(os.path.join(root, "cat%d" % c, "urls"), "w")))
for i in range(count):
    name = "".join(rng.choice(letters) for _ in range(rng.randint(6, 14)))
    host = "%s%d.%s" % (name, i, rng.choice(tlds))
    domains, urls = files[i % categories]
    domains.write(host + "\n")
    if i % 100 == 0:
        urls.write("www.%s/ads/%d/\n" % (host, i))
for d, u in files:
    d.close()
    u.close()
PY
echo "database: $DOMAINS domains in $CATEGORIES categories ($(du -sh "$database" | cut -f1) on disk)"

start_nginx 1k.bin:1024
object="http://127.0.0.1:$nginx_port/1k.bin"
category_list=$(seq -s, -f 'cat%g' 0 $((CATEGORIES - 1)))

# The blacklist section as each run wants it: BLACKLIST on/off, the database read or not.
qv_config_hook() {
  python3 - "$1" "$BLACKLIST" "$DIRECTORY" "$category_list" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, enabled, directory, categories = sys.argv[1:5]
tree = ET.parse(path)
top = tree.getroot()
for old in top.findall("urlblacklist"):
    top.remove(old)
section = ET.SubElement(top, "urlblacklist")
for name, value in [("enabled", enabled), ("allow_first", "false"), ("directory", directory),
                    ("template", "")]:
    ET.SubElement(section, name).text = value
rule = ET.SubElement(section, "deny")
for name, value in [("enabled", "true"), ("comment", "bench"), ("groups", ""), ("profiles", ""),
                    ("categories", categories), ("template", "")]:
    ET.SubElement(rule, name).text = value
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
}

# start_run NAME: a daemon with the current settings; sets startup_seconds to the time until it
# listened (the database is read before the listeners open).
start_run() {
  local started ended
  started=$(date +%s.%N)
  start_quorvelin "$bin" "$work/$1" false -r ""
  ended=$(date +%s.%N)
  startup_seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
}

stop_run() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

check_relays() {
  local code
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -o /dev/null -w '%{http_code}' \
    "$object") || code=none
  [ "$code" = 200 ] || die "quorvelin ($1) does not relay the object (status $code)"
}

# Memory: the same daemon with the database read and without a directory at all.
BLACKLIST=true DIRECTORY=$database
start_run loaded
seconds=$startup_seconds
grep -q "loaded $CATEGORIES categories (" "$work/loaded/native.log" ||
  die "the daemon did not report the database it read: $(grep -i blacklist "$work/loaded/native.log" | tail -n 3)"
check_relays loaded
rss_loaded=$(proc_field "$qv_pid" VmRSS)
stop_run
BLACKLIST=true DIRECTORY=""
start_run empty
seconds_empty=$startup_seconds
check_relays empty
rss_empty=$(proc_field "$qv_pid" VmRSS)
stop_run
echo "start-up until listening: with the database ${seconds}s, without ${seconds_empty}s"
echo "resident memory: with the database $rss_loaded kB, without $rss_empty kB," \
  "database $(((rss_loaded - rss_empty) / 1024)) MB (goal < 100 MB)"

# Throughput: the blacklist checking every request against the whole database, and off; each
# round sets round_rps (run in this shell: the daemon's pid must stay in `pids`).
run_round() {
  local name=$1 rps p99 errors
  BLACKLIST=$2 DIRECTORY=$database
  start_run "$name"
  check_relays "$name"
  read -r rps p99 errors <<<"$(run_wrk "$object" "$qv_port")"
  stop_run
  [ "$errors" -eq 0 ] || die "round $name had $errors error(s)"
  round_rps=$rps
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, 1 KiB objects, $ROUNDS rounds"
run_round warmup true
echo "warm-up round (not counted): $round_rps requests/s"
on=() off=()
for ((r = 1; r <= ROUNDS; r++)); do
  run_round "on$r" true
  on+=("$round_rps")
  run_round "off$r" false
  off+=("$round_rps")
  printf 'round %d: blacklist on %s  off %s requests/s\n' "$r" "${on[-1]}" "${off[-1]}"
done
on_median=$(printf '%s\n' "${on[@]}" | median)
off_median=$(printf '%s\n' "${off[@]}" | median)
ratio=$(awk -v a="$on_median" -v o="$off_median" 'BEGIN { printf (o > 0 ? "%.3f" : "-"), a / o }')
echo "median requests/s: blacklist on $on_median, off $off_median"
echo "ratio on/off: $ratio"
