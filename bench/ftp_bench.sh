#!/usr/bin/env bash
# What an FTP download through the gateway costs: a SIZE_MIB (100) MiB file fetched from a vsftpd
# of the bench's own on loopback, through quorvelin (passive mode), checked byte for byte. Prints
# the time of the download through the proxy beside curl's own direct FTP download, and the
# daemon's peak resident memory (VmHWM) before and after, so that a gateway that holds a file in
# memory shows.
#
#   bench/ftp_bench.sh [path/to/quorvelin]
#
# Tunables (environment): SIZE_MIB (100), QV_LOGLEVEL, QV_ARGS.
# Needs curl, python3 and vsftpd (scripts/deps.sh --test), and root (vsftpd runs as root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QV_BIN:-$root/build/quorvelin}}
bench_name=ftp_bench
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
size_mib=${SIZE_MIB:-100}
[ -x "$bin" ] || die "no quorvelin binary at $bin (build it, or pass its path)"
[ -x /usr/sbin/vsftpd ] || die "vsftpd is missing (run scripts/deps.sh --test as root)"
command -v curl >/dev/null || die "curl is missing"

# ---------------------------------------------------------------- the FTP server
mkdir -p "$work/anon" "$work/empty"
head -c "$((size_mib << 20))" /dev/urandom >"$work/anon/big.bin"
chmod 644 "$work/anon/big.bin"
ftp_port=$(free_port)
pasv_port=$(free_port)
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/anon
local_enable=NO
ftp_username=ftp
nopriv_user=ftp
pasv_min_port=$pasv_port
pasv_max_port=$((pasv_port + 20))
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
pids+=($!)
wait_listening "$ftp_port" "$!" || die "vsftpd did not listen on 127.0.0.1:$ftp_port"

# ---------------------------------------------------------------- the proxy
start_quorvelin "$bin" "$work/qv" false
url="ftp://127.0.0.1:$ftp_port/big.bin"
before=$(proc_field "$qv_pid" VmHWM)

# seconds of one download into FILE: curl [OPTIONS...] URL FILE
timed() {
  local out=$1
  shift
  curl -s -o "$out" -w '%{time_total}' "$@"
}

direct=$(timed "$work/direct.bin" "$url")
through=$(timed "$work/proxied.bin" --proxy "http://127.0.0.1:$qv_port" "$url")
after=$(proc_field "$qv_pid" VmHWM)
cmp -s "$work/anon/big.bin" "$work/proxied.bin" || die "the file came through the proxy changed"

echo "ftp_bench: ${size_mib} MiB file"
echo "  direct (curl FTP):        ${direct} s"
echo "  through quorvelin (HTTP): ${through} s"
echo "  quorvelin peak resident memory: before ${before}, after ${after}"
