#!/usr/bin/env bash
# Codec throughput against the standard tools, on the same data in one run:
# LZMA decoding against "xz -T1 -d" (the same .lzma file, decoded to nothing)
# and Snappy blocks as the Vx streams make them (4 MiB pieces, compressed
# twice; then restored) against Debian's python3-snappy doing the same.
# Prints each throughput and the ratio ours/theirs (target: at least 1.0).
#
#   bench/codecs.sh [size in MiB, default 256] [build folder, default build/bench]
#
# The test data is text-like (compressible) in $TMPDIR (or /tmp), removed at
# the end; every measurement is taken three times and its best counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
build=${2:-$root/build/bench}
python=/usr/bin/python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_codecs >/dev/null
tool="$build/bench/bench_codecs"

dir=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-codec-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "Writing ${size_mib} MiB of test data and its .lzma form ..."
"$python" - "$dir/data" "$size_mib" <<'PY'
import random, sys
random.seed(7)
# A vocabulary of 4,000 made-up words; lines of random words, never repeating
# as a whole, so that no codec meets one block over and over.
letters = "etaoinshrdlucmfwypvbgkjqxz"
vocab = ["".join(random.choices(letters, k=random.randint(2, 10))).encode() for _ in range(4000)]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
size = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    left = size
    while left > 0:
        words = random.choices(vocab, weights=weights, k=200000)
        chunk = b" ".join(words).replace(b"e e", b"e\n")[:left]
        f.write(chunk)
        left -= len(chunk)
PY
xz --format=lzma -T1 -6 -k -c "$dir/data" >"$dir/data.lzma"
cat "$dir/data" "$dir/data.lzma" >/dev/null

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

bytes=$(stat -c %s "$dir/data")
made=$("$tool" lzma-decode "$dir/data.lzma")
if [ "$made" != "$bytes" ]; then
  echo "LZMA DECODE MISMATCH: made $made of $bytes bytes" >&2
  exit 1
fi
t_lzma_ours=$(best_time "$tool" lzma-decode "$dir/data.lzma")
t_lzma_ref=$(best_time xz -T1 -d -c "$dir/data.lzma")

# best_pair <command...>: the best compress and restore times of three runs
# of a command that prints "<compress s> <restore s> ...".
best_pair() {
  local bc="" bu="" c u
  for _ in 1 2 3; do
    read -r c u _ < <("$@")
    if [ -z "$bc" ] || awk -v a="$c" -v b="$bc" 'BEGIN { exit !(a < b) }'; then bc=$c; fi
    if [ -z "$bu" ] || awk -v a="$u" -v b="$bu" 'BEGIN { exit !(a < b) }'; then bu=$u; fi
  done
  echo "$bc $bu"
}
py_snappy() {
  "$python" - "$dir/data" <<'PY'
import snappy, sys, time
data = open(sys.argv[1], "rb").read()
piece = 4 << 20
t0 = time.perf_counter()
blocks = [snappy.compress(snappy.compress(data[i:i + piece])) for i in range(0, len(data), piece)]
t1 = time.perf_counter()
n = sum(len(snappy.uncompress(snappy.uncompress(b))) for b in blocks)
t2 = time.perf_counter()
assert n == len(data)
print(f"{t1 - t0:.6f} {t2 - t1:.6f} {n}")
PY
}
read -r t_sc_ours t_su_ours < <(best_pair "$tool" snappy "$dir/data")
read -r t_sc_ref t_su_ref < <(best_pair py_snappy)

report() {  # name, our time, their time, their name
  awk -v n="$1" -v s="$size_mib" -v o="$2" -v r="$3" -v tn="$4" 'BEGIN {
    printf "%-18s ours %8.1f MiB/s   %-24s %8.1f MiB/s   ratio %.3f (target >= 1.0)\n",
      n, s / o, tn, s / r, r / o }'
}
report "LZMA decode" "$t_lzma_ours" "$t_lzma_ref" "xz -T1 -d"
report "Snappy compress" "$t_sc_ours" "$t_sc_ref" "python3-snappy"
report "Snappy restore" "$t_su_ours" "$t_su_ref" "python3-snappy"
