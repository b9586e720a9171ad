#!/usr/bin/env bash
# The service answering checksum requests against md5sum on the same data, in
# one run, on a warm page cache (best of three each):
#   (a) one request for one large file (default 2 GiB): MD5 of the whole file
#       ("\\\ CHECKSUMREQ V5 WHOLE FILE") and the default 200,000-byte chunks;
#   (b) one request naming 10,000 files of 100 KiB (one chunk each).
# Prints the throughputs and the ratios md5sum time / service time
# (targets: (a) at least 0.9, (b) at least 1.0).
#
#   bench/requests.sh [large file MiB, default 2048] [files, default 10000] [build folder]
#
# The build folder (default build/bench) is configured as a Release build when
# it has none yet. The data lives in $TMPDIR (or /tmp) and is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-2048}
files=${2:-10000}
build=${3:-$root/build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_requests >/dev/null
tool="$build/bench/bench_requests"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-request-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b/many"
echo "Writing a ${size_mib} MiB file and ${files} files of 100 KiB ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/a/big.bin"
head -c "$((files * 102400))" /dev/urandom | split -a 5 -d -b 102400 - "$work/b/many/f"
(cd "$work/b" && find many -type f | sort) >"$work/list"
cat "$work/a/big.bin" "$work/b/many/"* >/dev/null

# answer <folder> <request text>: writes the request, lets the service answer
# it, prints the seconds it took.
answer() {
  printf '%s' "$2" >"$1/Vantorell.checksumrequest\$\$bench"
  "$tool" answer "$1"
}

# best <command...>: the shortest of three runs of a command printing seconds.
best() {
  local b="" t
  for _ in 1 2 3; do
    t=$("$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

timed() {  # seconds of a command's wall-clock time
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

whole_request=$(printf 'big.bin\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE')
t_whole=$(best answer "$work/a" "$whole_request")
ours=$(od -An -tx1 "$work/a/big.bin.VantorellMD5w" | tr -d ' \n')
theirs=$(md5sum "$work/a/big.bin" | cut -d' ' -f1)
if [ "$ours" != "$theirs" ]; then
  echo "DIGEST MISMATCH: service $ours, md5sum $theirs" >&2
  exit 1
fi
t_chunks=$(best answer "$work/a" "big.bin")
t_md5sum_big=$(best timed md5sum "$work/a/big.bin")

t_many=$(best answer "$work/b" "$(cat "$work/list")")
if [ "$(find "$work/b/many" -name '*.VantorellMD5' -size 16c | wc -l)" != "$files" ]; then
  echo "MISSING RESULTS for the many-files request" >&2
  exit 1
fi
find "$work/b/many" -name '*.VantorellMD5' -delete
t_md5sum_many=$(cd "$work/b" && best timed xargs -a "$work/list" md5sum)

report() {  # name, MiB, service time, md5sum time, target
  awk -v n="$1" -v s="$2" -v o="$3" -v r="$4" -v g="$5" 'BEGIN {
    printf "%-34s service %8.1f MiB/s  md5sum %8.1f MiB/s  ratio %.3f (target >= %s)\n",
      n, s / o, s / r, r / o, g }'
}
many_mib=$(awk -v f="$files" 'BEGIN { print f * 100 / 1024 }')
report "(a) ${size_mib} MiB, whole-file MD5" "$size_mib" "$t_whole" "$t_md5sum_big" 0.9
report "(a) ${size_mib} MiB, 200,000-byte chunks" "$size_mib" "$t_chunks" "$t_md5sum_big" 0.9
report "(b) ${files} files of 100 KiB" "$many_mib" "$t_many" "$t_md5sum_many" 1.0
