#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping what is already
# installed, so a second run does no install work.
#   scripts/deps.sh           the build
#   scripts/deps.sh --test    the build and every test
#   scripts/deps.sh --bench   the build and the benchmark peers (nginx, wrk)
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libpcre2-dev libpugixml-dev libssl-dev zlib1g-dev libldap2-dev
  libkrb5-dev libntlm0-dev libpam0g-dev
)
TEST_PACKAGES=(
  libgtest-dev libcurl4-openssl-dev curl clang libclang-rt-14-dev
  openssl dante-server squid vsftpd procps iproute2 python3
  slapd ldap-utils chromium clamav-daemon dnsmasq-base
  krb5-kdc krb5-admin-server krb5-user
)
BENCH_PACKAGES=(nginx wrk curl python3 procps strace gcc libc6-dev)

want=("${BUILD_PACKAGES[@]}")
case "${1:-}" in
  --test) want+=("${TEST_PACKAGES[@]}") ;;
  --bench) want+=("${BENCH_PACKAGES[@]}") ;;
  "") ;;
  *)
    echo "usage: $0 [--test|--bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The web interface's tests run the Nu HTML checker (Java) and drive chromium through node: a
# machine that has node or java from elsewhere keeps them.
if [ "${1:-}" = "--test" ]; then
  command -v java >/dev/null || missing+=(default-jre-headless)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

browser_modules() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  [ "${1:-}" = "--test" ] || return 0
  # A fresh clone has no node_modules; an older one may lack a module added since, or hold
  # versions the lock file no longer names (npm writes its own copy of the lock it installed).
  if [ ! -d "$dir/node_modules/vnu-jar" ] || [ ! -d "$dir/node_modules/puppeteer-core" ] ||
    [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  fi
}

if [ "${#missing[@]}" -eq 0 ]; then
  browser_modules "${1:-}"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

# Only the programs are wanted: package scripts would start services such as
# nginx on port 80 or a SOCKS server, and a policy that refuses every service
# start prevents it (left alone when the host already has one).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
browser_modules "${1:-}"
