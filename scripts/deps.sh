#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is
# already installed, so a second run does no install work.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake pkg-config clang-format
  libpcre2-dev libpugixml-dev libssl-dev zlib1g-dev libldap2-dev
  libkrb5-dev libntlm0-dev libpam0g-dev
)
TEST_PACKAGES=(
  libgtest-dev libcurl4-openssl-dev curl clang libclang-rt-14-dev
  openssl dante-server procps iproute2 python3
)

want=("${BUILD_PACKAGES[@]}")
if [ "${1:-}" = "--test" ]; then
  want+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
