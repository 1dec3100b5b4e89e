#!/usr/bin/env bash
# What signing on with Negotiate costs: a Kerberos realm of the bench's own (MIT's KDC on a free
# loopback port, a user and the proxy's service principal in a keytab), quorvelin started with
# -K and that realm's environment, and bench/negotiate_client.cc as the browser.
#
#   bench/kerberos_bench.sh [build-dir]
#
# Prints
#  - handshakes/s: connections that each sign on with a fresh SPNEGO token, make one request
#    and close (every acceptor step is serialised, so this is the acceptor's own rate);
#  - 1 KiB throughput on kept-alive connections that signed on once, against the same clients
#    without signing on (the access rule then lets anyone in), medians of ROUNDS alternating
#    rounds, and their ratio (goal: at least 0.95).
# Tunables (environment): ROUNDS (3), DURATION (seconds per run, 10), CLIENTS (connections, 8),
# HANDSHAKE_CLIENTS (4), NGINX_WORKERS (1), QV_LOGLEVEL, QV_ARGS.
# Needs nginx, curl, python3, a C++ compiler, libkrb5-dev and the KDC tools (krb5-kdc,
# krb5-admin-server, krb5-user).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/quorvelin
bench_name=kerberos_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_tools "$bin"
for tool in /usr/sbin/krb5kdc /usr/sbin/kdb5_util /usr/sbin/kadmin.local /usr/bin/kinit; do
  [ -x "$tool" ] || die "$tool is missing (krb5-kdc, krb5-admin-server, krb5-user)"
done
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-8}
HANDSHAKE_CLIENTS=${HANDSHAKE_CLIENTS:-4}

# ---------------------------------------------------------------- the realm
realm=BENCH.TEST
host=proxy.bench.test
service="HTTP/$host@$realm"
kdc_port=$(free_port)
mkdir -p "$work/realm"
cat >"$work/realm/krb5.conf" <<EOF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
  udp_preference_limit = 1
[realms]
  $realm = {
    kdc = 127.0.0.1:$kdc_port
  }
[domain_realm]
  $host = $realm
EOF
cat >"$work/realm/kdc.conf" <<EOF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$kdc_port
  kdc_tcp_listen = 127.0.0.1:$kdc_port
[realms]
  $realm = {
    database_name = $work/realm/principal
    key_stash_file = $work/realm/stash
    acl_file = $work/realm/kadm5.acl
    supported_enctypes = aes256-cts-hmac-sha1-96:normal
  }
[logging]
  kdc = FILE:$work/realm/kdc.log
EOF
: >"$work/realm/kadm5.acl"
# The replay cache stays on: it lives in the realm's folder.
export KRB5_CONFIG=$work/realm/krb5.conf KRB5_KDC_PROFILE=$work/realm/kdc.conf
export KRB5_KTNAME=FILE:$work/realm/http.keytab KRB5CCNAME=FILE:$work/realm/ccache
export KRB5RCACHEDIR=$work/realm
kdb5_util -r "$realm" create -s -P bench-master >/dev/null 2>&1 || die "kdb5_util create failed"
kadmin.local -r "$realm" -q "addprinc -pw bench-pw bench" >/dev/null 2>&1 || die "addprinc bench"
kadmin.local -r "$realm" -q "addprinc -randkey HTTP/$host" >/dev/null 2>&1 || die "addprinc HTTP"
kadmin.local -r "$realm" -q "ktadd -k $work/realm/http.keytab HTTP/$host" >/dev/null 2>&1 ||
  die "ktadd"
krb5kdc -n -r "$realm" -P "$work/realm/kdc.pid" >"$work/realm/kdc.out" 2>&1 &
pids+=($!)
wait_listening "$kdc_port" "${pids[-1]}" || die "krb5kdc did not start: $(cat "$work/realm/kdc.out")"
printf 'bench-pw\n' | kinit bench >/dev/null || die "kinit failed"

# ---------------------------------------------------------------- client, origin, proxy
c++ -std=c++20 -O2 -o "$work/negotiate_client" "$root/bench/negotiate_client.cc" \
  $(pkg-config --cflags --libs krb5-gssapi) -lcrypto -lpthread || die "cannot build the client"
start_nginx 1k.bin:1024
object="http://127.0.0.1:$nginx_port/1k.bin"

# Sign-on is offered (ntlm) on the proxy that needs proven users. The cache is off, so that
# every request of both runs goes to the origin and the runs differ in the sign-on alone.
qv_config_hook() {
  sed -i -e 's|<ntlm>false</ntlm>|<ntlm>true</ntlm>|' \
    -e '/<cache>/,/<\/cache>/{0,/<enabled>true<\/enabled>/s||<enabled>false</enabled>|}' "$1"
}

# start_proxy NAME AUTHENTICATE
start_proxy() {
  start_quorvelin "$bin" "$work/$1" "$2" -K "$service"
  grep -q "Acquire Credentials failed" "$work/$1/native.log" 2>/dev/null &&
    die "quorvelin ($1) has no acceptor credentials"
  return 0
}
stop_proxy() {
  kill -TERM "$qv_pid" 2>/dev/null || true
  wait "$qv_pid" 2>/dev/null || true
}
client() { # client PORT MODE CLIENTS -> "rate failures"
  "$work/negotiate_client" "$1" "$object" "$service" "$2" "$3" "$DURATION"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "quorvelin $("$bin" -v 2>/dev/null | head -n 1)"
echo "$CLIENTS kept-alive clients, $HANDSHAKE_CLIENTS handshaking clients, ${DURATION}s per run, $ROUNDS rounds"

start_proxy auth true
read -r hs hs_fail <<<"$(client "$qv_port" handshake "$HANDSHAKE_CLIENTS")"
[ "$hs_fail" -eq 0 ] || die "$hs_fail handshakes failed (see $work/auth/native.log)"
stop_proxy

: >"$work/auth.rates"
: >"$work/open.rates"
for round in $(seq "$ROUNDS"); do
  start_proxy "open$round" false
  read -r rate fail <<<"$(client "$qv_port" anonymous "$CLIENTS")"
  stop_proxy
  [ "$fail" -eq 0 ] || die "anonymous run $round: $fail failures"
  echo "$rate" >>"$work/open.rates"
  start_proxy "auth$round" true
  read -r rate fail <<<"$(client "$qv_port" keepalive "$CLIENTS")"
  stop_proxy
  [ "$fail" -eq 0 ] || die "signed-on run $round: $fail failures"
  echo "$rate" >>"$work/auth.rates"
done
open_rate=$(median <"$work/open.rates")
auth_rate=$(median <"$work/auth.rates")
printf '%-34s %12s\n' run rate
printf '%-34s %12s\n' "handshakes/s (new connection each)" "$hs"
printf '%-34s %12s\n' "1 KiB requests/s, anonymous" "$open_rate"
printf '%-34s %12s\n' "1 KiB requests/s, signed on" "$auth_rate"
awk -v a="$auth_rate" -v o="$open_rate" 'BEGIN {
  printf "ratio signed on / anonymous (goal >= 0.95): %.3f\n", (o > 0 ? a / o : 0) }'
