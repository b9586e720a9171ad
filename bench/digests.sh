#!/usr/bin/env bash
# Digest throughput against the standard tools, on the same file in one run:
# MD5 against md5sum and SHA-256 against "openssl dgst -sha256". Prints each
# throughput and the ratio ours/theirs (target: at least 0.95 each).
# Then the per-chunk MD5 of a checksum request ("\\\ CHECKSUMREQ V5": 2,048-
# byte chunks for files up to 16 GiB) of the same file, answered in-process
# with MaxParallelMD5s 8, against eight times what one core of openssl
# digests in 2,048-byte pieces ("openssl speed -evp md5 -bytes 2048";
# targets: at least 3 GB/s and 0.7 of that limit).
#
#   bench/digests.sh [size in MiB, default 1024] [build folder, default build/bench]
#
# The build folder is configured as a Release build when it has none yet. The
# test file is random data in $TMPDIR (or /tmp), removed at the end; every tool
# is timed three times on a warm page cache and its best time counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
size_mib=${1:-1024}
build=${2:-$root/build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_digests bench_requests >/dev/null
tool="$build/bench/bench_digests"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-digest-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/big.bin"
echo "Writing a ${size_mib} MiB test file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null

digest_of() { "$@" | sed -E 's/^.*= //; s/ .*$//'; }

check_same() {
  local ours theirs
  ours=$(digest_of "$tool" "$1" "$file")
  theirs=$(digest_of "${@:2}" "$file")
  if [ "$ours" != "$theirs" ]; then
    echo "DIGEST MISMATCH for $1: ours $ours, reference $theirs" >&2
    exit 1
  fi
}

check_same md5 md5sum
check_same sha256 openssl dgst -sha256

report() {  # name, our time, their time, their name
  awk -v n="$1" -v s="$size_mib" -v o="$2" -v r="$3" -v tn="$4" 'BEGIN {
    printf "%-8s ours %8.1f MiB/s   %-22s %8.1f MiB/s   ratio %.3f (target >= 0.95)\n",
      n, s / o, tn, s / r, r / o }'
}

t_md5_ours=$(best_of_three wall_seconds "$tool" md5 "$file")
t_md5_ref=$(best_of_three wall_seconds md5sum "$file")
t_sha_ours=$(best_of_three wall_seconds "$tool" sha256 "$file")
t_sha_ref=$(best_of_three wall_seconds openssl dgst -sha256 "$file")
report MD5 "$t_md5_ours" "$t_md5_ref" "md5sum"
report SHA-256 "$t_sha_ours" "$t_sha_ref" "openssl dgst -sha256"

# Per-chunk MD5 of a checksum request, every core.
printf 'big.bin\n\\\\\\ CHECKSUMREQ V5' >"$work/request"
chunks() {
  cp "$work/request" "$work/Vantorell.checksumrequest\$\$bench"
  "$build/bench/bench_requests" answer "$work" 8
}
t_chunks=$(best_of_three chunks)
expected=$(( (size_mib * 1048576 + 2047) / 2048 * 16 ))
if [ "$(stat -c %s "$file.VantorellMD5")" != "$expected" ]; then
  echo "WRONG RESULT SIZE of the per-chunk request" >&2
  exit 1
fi
one_core=$(openssl speed -seconds 2 -evp md5 -bytes 2048 2>/dev/null | awk '/^md5/ { v = $2 } END {
  sub(/k$/, "", v); print v * 1000 }')
awk -v s="$size_mib" -v t="$t_chunks" -v c="$one_core" 'BEGIN {
  gbs = s * 1048576 / t / 1e9
  printf "per-chunk MD5 (2,048-byte chunks) %6.2f GB/s   8 x openssl one core %6.2f GB/s   ratio %.3f (targets >= 3 GB/s, >= 0.7)\n",
    gbs, 8 * c / 1e9, gbs / (8 * c / 1e9) }'
