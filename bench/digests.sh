#!/usr/bin/env bash
# Digest throughput against the standard tools, on the same file in one run:
# MD5 against md5sum and SHA-256 against "openssl dgst -sha256". Prints each
# throughput and the ratio ours/theirs (target: at least 0.95 each).
#
#   bench/digests.sh [size in MiB, default 1024] [build folder, default build/bench]
#
# The build folder is configured as a Release build when it has none yet. The
# test file is random data in $TMPDIR (or /tmp), removed at the end; every tool
# is timed three times on a warm page cache and its best time counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
build=${2:-$root/build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_digests >/dev/null
tool="$build/bench/bench_digests"

file=$(mktemp "${TMPDIR:-/tmp}/vantorell-digest-bench.XXXXXX")
trap 'rm -f "$file"' EXIT
echo "Writing a ${size_mib} MiB test file ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null

# best_time <command...>: the shortest of three wall-clock times, in seconds.
best_time() {
  local best="" t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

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

t_md5_ours=$(best_time "$tool" md5 "$file")
t_md5_ref=$(best_time md5sum "$file")
t_sha_ours=$(best_time "$tool" sha256 "$file")
t_sha_ref=$(best_time openssl dgst -sha256 "$file")
report MD5 "$t_md5_ours" "$t_md5_ref" "md5sum"
report SHA-256 "$t_sha_ours" "$t_sha_ref" "openssl dgst -sha256"
