#!/usr/bin/env bash
# What the content filters cost.
#
#   bench/filter_bench.sh [path/to/quorvelin]
#
# Throughput of 1 KiB objects (wrk, keep-alive, absolute-form requests) through quorvelin in three
# configurations, in alternating rounds so that drift of the machine hits all three alike:
#   off     the sample configuration with every content-policy section switched off;
#   on      every content-policy section and every one of its sample rules switched on but the
#           header add rule (which acts on every request by design); the requests match none of
#           them (goal: at least 0.9 of "off");
#   1000    "on" plus 1,000 URL-filter deny rules with host patterns (goal: at least 0.8 of "off").
# Then the cost of scoring and of rewriting a 1 MiB HTML page: the median time to fetch it
# through the proxy with a keyword rule set (or a rewrite rule) that applies to it, less the
# median with one keyword rule that holds the page whole but finds its match at the first byte
# (holding the body and its transfer are in all three).
#
# BASELINE=path/to/an/earlier/quorvelin adds that binary's "on" run to every round and prints
# the ratio of the two medians (goal of a change: within 5% of the earlier build): both builds
# run the same configuration in the same rounds, so the machine's drift cancels out.
#
# Tunables (environment): DURATION (seconds per wrk run, 10), ROUNDS (3), CONNECTIONS (50),
# THREADS (wrk threads, 2), FETCHES (1 MiB fetches per configuration, 21), NGINX_WORKERS (1),
# QV_LOGLEVEL, QV_ARGS, BASELINE.
# Needs nginx, wrk, curl and python3 (scripts/deps.sh --bench installs them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
ROUNDS=${ROUNDS:-3}
FETCHES=${FETCHES:-21}
bench_name=filter_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
baseline=${BASELINE:-}
[ -z "$baseline" ] || [ -x "$baseline" ] || die "no baseline binary at $baseline"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_nginx 1k.bin:1024
# A 1 MiB HTML page of ordinary words and markup, none of which the rules below look for.
python3 - "$work/www/1m.html" <<'PY'
import random, sys
random.seed(7)
words = "the of and to in is that for it as was with be by on not he this are or his from at which".split()
out = ["<html><head><title>bench</title></head><body>\n"]
size = len(out[0])
while size < 1024 * 1024 - 64:
    para = "<p class=\"t\">" + " ".join(random.choice(words) for _ in range(60)) + "</p>\n"
    out.append(para)
    size += len(para)
out.append("</body></html>\n")
open(sys.argv[1], "w").write("".join(out))
PY
chmod a+r "$work/www/1m.html"
object="http://127.0.0.1:$nginx_port/1k.bin"
page="http://127.0.0.1:$nginx_port/1m.html"

# The content-policy sections of the sample configuration.
sections="url-filtering mime-filtering keywords-filtering cookies-filtering header-filtering redirect rewrite"

# edit_config FILE MODE: MODE off | on | 1000 | hold | keyword | rewrite.
edit_config() {
  python3 - "$1" "$2" "$sections" <<'PY'
import sys
import xml.etree.ElementTree as ET
path, mode, names = sys.argv[1], sys.argv[2], sys.argv[3].split()
tree = ET.parse(path)
top = tree.getroot()

def child(parent, name, text):
    node = parent.find(name)
    if node is None:
        node = ET.SubElement(parent, name)
    node.text = text
    return node

def rule(section, kind, fields):
    node = ET.SubElement(section, kind)
    for name, value in fields:
        ET.SubElement(node, name).text = value

for name in names:
    section = top.find(name)
    if section is None:
        sys.exit("the sample configuration has no section " + name)
    child(section, "enabled", "true" if mode in ("on", "1000") else "false")
    for entry in list(section):
        if entry.find("enabled") is not None:
            # A header add rule acts on every request by design (and logs it): it is never a
            # rule that matches nothing, so it stays off.
            if mode in ("on", "1000") and entry.tag != "add":
                entry.find("enabled").text = "true"
            else:
                section.remove(entry)
# The page goes out as it came in every run: no compression of what was held.
for props in top.findall("./general/properties"):
    child(props, "maxdbuffer", "4M")
    child(props, "compressout", "false")
if mode == "1000":
    urls = top.find("url-filtering")
    for i in range(1000):
        rule(urls, "deny", [("enabled", "true"), ("comment", "generated %d" % i), ("groups", ""),
                            ("profiles", ""), ("host", "ads%d\\.tracker-example\\.net" % i),
                            ("file", ""), ("destination", ""), ("template", "")])
if mode in ("hold", "keyword"):
    words = top.find("keywords-filtering")
    child(words, "enabled", "true")
    child(words, "threshold", "100")
    patterns = ["\\A"] if mode == "hold" else ["casino", "jackpot|roulette", "free\\s+spins", "poker\\w*"]
    for i, pattern in enumerate(patterns):
        rule(words, "keyword", [("enabled", "true"), ("comment", "k%d" % i), ("groups", ""),
                                ("profiles", ""), ("mime", "^text/html"), ("pattern", pattern),
                                ("score", "30")])
if mode == "rewrite":
    rewrite = top.find("rewrite")
    child(rewrite, "enabled", "true")
    rule(rewrite, "rewrite", [("enabled", "true"), ("comment", "r"), ("profiles", ""),
                              ("mime", "^text/html"), ("from", "<p\\sclass=\"t\">"),
                              ("to", "<p class=\"text\">"), ("applies_to", "body")])
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
}

current_mode=""
qv_config_hook() { edit_config "$1" "$current_mode"; }

# start_proxy MODE [BIN]: a daemon (BIN, else the one measured) in $work/MODE that relays the
# object; sets qv_port and qv_pid.
start_proxy() {
  current_mode=$1
  rm -rf "${work:?}/$1"
  start_quorvelin "${2:-$bin}" "$work/$1" false
  local code
  code=$(curl -sS --max-time 10 -x "http://127.0.0.1:$qv_port" -o /dev/null -w '%{http_code}' \
    "$object") || code=none
  [ "$code" = 200 ] || { qv_logs "$work/$1" >&2; die "quorvelin ($1) does not relay the object (status $code)"; }
}

stop_proxy() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}

median() { grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${DURATION}s per run, $ROUNDS rounds"
errors=0
declare -A rates
for round in $(seq "$ROUNDS"); do
  for mode in off on 1000; do
    start_proxy "$mode"
    read -r rps p99 err <<<"$(run_wrk "$object" "$qv_port")"
    stop_proxy
    echo "round $round $mode: $rps requests/s, p99 $p99, errors $err"
    rates[$mode]+="$rps "
    errors=$((errors + err))
  done
  if [ -n "$baseline" ]; then
    start_proxy on "$baseline"
    read -r rps p99 err <<<"$(run_wrk "$object" "$qv_port")"
    stop_proxy
    echo "round $round on (baseline): $rps requests/s, p99 $p99, errors $err"
    rates[baseline]+="$rps "
    errors=$((errors + err))
  fi
done
off=$(tr ' ' '\n' <<<"${rates[off]}" | median)
on=$(tr ' ' '\n' <<<"${rates[on]}" | median)
many=$(tr ' ' '\n' <<<"${rates[1000]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.3f" : "-"), a / b }'; }
printf '%-34s %12s %8s\n' "1 KiB, median of $ROUNDS" requests/s ratio
printf '%-34s %12s %8s\n' "filters off" "$off" 1
printf '%-34s %12s %8s\n' "filters on, matching nothing" "$on" "$(ratio "$on" "$off") (goal >= 0.9)"
printf '%-34s %12s %8s\n' "on + 1,000 host rules" "$many" "$(ratio "$many" "$off") (goal >= 0.8)"
if [ -n "$baseline" ]; then
  before=$(tr ' ' '\n' <<<"${rates[baseline]}" | median)
  printf '%-34s %12s %8s\n' "on, baseline build" "$before" "$(ratio "$on" "$before") (this build / baseline)"
fi

# page_ms MODE -> median milliseconds of FETCHES fetches of the 1 MiB page through that proxy.
page_ms() {
  start_proxy "$1"
  local i times=()
  for i in $(seq "$FETCHES"); do
    times+=("$(curl -sS --max-time 30 -x "http://127.0.0.1:$qv_port" -o "$work/page.out" \
      -w '%{time_total}' "$page")")
  done
  if [ "$1" = rewrite ]; then
    # Every paragraph's tag is rewritten: the page must come back with all of them changed.
    [ "$(grep -c '<p class="t">' "$work/page.out")" = 0 ] && grep -q '<p class="text">' "$work/page.out" ||
      die "the page came through the rewrite rule unchanged"
  else
    cmp -s "$work/page.out" "$work/www/1m.html" || die "the page came through $1 changed"
  fi
  stop_proxy
  printf '%s\n' "${times[@]}" | median | awk '{ printf "%.2f", $1 * 1000 }'
}
plain=$(page_ms hold)
scored=$(page_ms keyword)
rewritten=$(page_ms rewrite)
echo "1 MiB HTML page, median of $FETCHES fetches: $plain ms held whole with a rule that matches at once"
echo "  scoring (4 keyword rules): $scored ms, $(awk -v a="$scored" -v b="$plain" 'BEGIN { printf "%.2f", a - b }') ms for the scoring"
echo "  rewriting (1 rule, every paragraph tag, $(grep -c '<p class="t">' "$work/www/1m.html") matches): $rewritten ms, $(awk -v a="$rewritten" -v b="$plain" 'BEGIN { printf "%.2f", a - b }') ms for the rewrite"
[ "$errors" -eq 0 ]
