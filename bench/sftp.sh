#!/usr/bin/env bash
# The SFTP server against OpenSSH's own, in one run on loopback: OpenSSH's
# sftp client fetches and uploads one large file (default 2 GiB) and fetches
# a folder of small files (default 2,000 files of 16 KiB) with "get -r",
# from the service's server and from sftp-server behind an sshd of its own
# (a loopback port, its own configuration and host key), with the same
# cipher. Best of three each, the two servers taking turns round by round;
# prints the throughputs and the ratios OpenSSH time / service time (target:
# at least 1.3 on put, 1.0 on the others).
#
#   bench/sftp.sh [large file MiB, default 2048] [files, default 2000] [build folder]
#
# SFTP_CIPHER sets the cipher (default aes128-gcm@openssh.com), SFTP_CASES
# the cases (default "get put getr"). Runs as root (sshd needs it); the data
# lives in $TMPDIR (or /tmp) and is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
size_mib=${1:-2048}
files=${2:-2000}
build=${3:-$root/build/bench}
cipher=${SFTP_CIPHER:-aes128-gcm@openssh.com}
for tool in sftp sshpass ssh-keygen /usr/sbin/sshd /usr/lib/openssh/sftp-server; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps packages.txt packages-test.txt" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (sshd needs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target VantorellRemoteService bench_sftp >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-sftp-bench.XXXXXX")
chmod 755 "$work"
mkdir -p "$work/data/many" "$work/home" "$work/temp" "$work/client/.ssh" "$work/sshd" \
  "$work/got"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
service_port=$(free_port)
sshd_port=$(free_port)
while [ "$sshd_port" = "$service_port" ]; do sshd_port=$(free_port); done

echo "Writing a ${size_mib} MiB file and ${files} files of 16 KiB ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data/big.bin"
head -c "$((files * 16384))" /dev/urandom | split -a 5 -d -b 16384 - "$work/data/many/f"
cat "$work/data/big.bin" "$work/data/many/"* >/dev/null

# The service, with one SFTP user whose base folder is the data.
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$build/bench/bench_sftp" settings "$work/home/settings.xml" "$service_port" bench "$password" \
  "$work/data"
printf '%s' "$password" >"$work/client/pass"
mkfifo "$work/in"
HOME="$work/home" TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp" \
  "$build/service/VantorellRemoteService" -c "$work/home/settings.xml" <"$work/in" \
  >"$work/service.out" 2>&1 &
service=$!
exec 7>"$work/in"

# OpenSSH: sshd on its own port and configuration, a key for root.
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/client/.ssh/id_ed25519"
cp "$work/client/.ssh/id_ed25519.pub" "$work/sshd/authorized_keys"
cat >"$work/sshd/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $work/sshd/host_key
PidFile $work/sshd/sshd.pid
AuthorizedKeysFile $work/sshd/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers $cipher
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd.out" &
sshd=$!

cleanup() {
  echo q >&7 || true
  exec 7>&-
  kill "$sshd" 2>/dev/null || true
  wait "$service" "$sshd" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 300); do
  grep -q "SFTP Server Listening On Port" "$work/service.out" && break
  sleep 0.1
done
grep -q "SFTP Server Listening On Port" "$work/service.out" || {
  cat "$work/service.out"; echo "the service's SFTP server did not start" >&2; exit 1; }

common=(-q -c "$cipher" -oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null
        -oBatchMode=no)
# run_sftp <server> <batch file>: one client run against "service" or "openssh".
run_sftp() {
  if [ "$1" = service ]; then
    HOME="$work/client" sshpass -f "$work/client/pass" -P assword: sftp "${common[@]}" \
      -oPubkeyAuthentication=no -oPreferredAuthentications=password -P "$service_port" \
      -b "$2" bench@127.0.0.1 >/dev/null
  else
    HOME="$work/client" sftp "${common[@]}" -i "$work/client/.ssh/id_ed25519" -P "$sshd_port" \
      -b "$2" "root@127.0.0.1" >/dev/null
  fi
}
# sftp_round <server>: one timed run of the batch in $work/batch; the data
# fetched before is removed first (not timed).
sftp_round() {
  rm -rf "$work/got" "$work/data/up.bin"
  mkdir "$work/got"
  sync
  wall_seconds run_sftp "$1" "$work/batch"
}
# best_pair <service batch> <openssh batch>: the shortest of three rounds
# each, the two servers taking turns, so that a busy moment of the machine
# weighs on both alike; prints "service seconds" "openssh seconds".
best_pair() {
  local s="" o="" t
  for _ in 1 2 3; do
    printf '%s\n' "$1" >"$work/batch"
    t=$(sftp_round service)
    if [ -z "$s" ] || awk -v t="$t" -v b="$s" 'BEGIN { exit !(t < b) }'; then s=$t; fi
    printf '%s\n' "$2" >"$work/batch"
    t=$(sftp_round openssh)
    if [ -z "$o" ] || awk -v t="$t" -v b="$o" 'BEGIN { exit !(t < b) }'; then o=$t; fi
  done
  echo "$s $o"
}

echo "Cipher $cipher; $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The OpenSSH side names paths from root's home: absolute paths serve both.
printf "%-28s %12s %12s %8s\n" case "service" "OpenSSH" ratio
report() {  # report <case> <MiB> <service s> <openssh s>
  awk -v c="$1" -v m="$2" -v s="$3" -v o="$4" 'BEGIN {
    printf "%-28s %8.1f MB/s %8.1f MB/s %8.2f\n", c, m * 1.048576 / s, m * 1.048576 / o, o / s }'
}
big_mib=$size_mib
many_mib=$(awk -v f="$files" 'BEGIN { print f * 16 / 1024 }')
for case in ${SFTP_CASES:-get put getr}; do
  case $case in
    get) service_batch="get big.bin $work/got/big.bin"
         openssh_batch="get $work/data/big.bin $work/got/big.bin"; mib=$big_mib
         label="get ${size_mib} MiB" ;;
    put) service_batch="put $work/data/big.bin up.bin"
         openssh_batch="put $work/data/big.bin $work/data/up.bin"; mib=$big_mib
         label="put ${size_mib} MiB" ;;
    getr) service_batch="get -r many $work/got/many"
          openssh_batch="get -r $work/data/many $work/got/many"; mib=$many_mib
          label="get -r ${files} files" ;;
  esac
  read -r s o < <(best_pair "$service_batch" "$openssh_batch")
  report "$label" "$mib" "$s" "$o"
done
