#!/usr/bin/env bash
# Codec throughput against the standard tools, on the same data in one run:
# LZMA decoding against "xz -T1 -d" (the same .lzma file, decoded to nothing)
# and Snappy blocks as the Vx streams make them (4 MiB pieces, compressed
# twice; then restored) against Debian's python3-snappy doing the same.
# Prints each throughput and the ratio ours/theirs (target: at least 1.0),
# by wall-clock time and by processor time (user + system), which varies far
# less on a busy machine.
#
#   bench/codecs.sh [size in MiB, default 256] [build folder, default build/bench]
#
# The test data is text-like (compressible) in $TMPDIR (or /tmp), removed at
# the end; every measurement is taken three times, interleaved with the
# reference's, and its median counts. BENCH_CPUS=<list> pins every program to
# those processors (taskset). CODECS_BENCH_KEEP=<folder> keeps the data and
# its .lzma form there and uses them again in later runs (making the .lzma
# form takes minutes).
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
keep=${CODECS_BENCH_KEEP:-}
if [ -n "$keep" ] && [ -f "$keep/data.lzma" ] && \
   [ "$(stat -c %s "$keep/data")" = $((size_mib << 20)) ]; then
  ln -s "$keep/data" "$dir/data"
  ln -s "$keep/data.lzma" "$dir/data.lzma"
else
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
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$dir/data" "$dir/data.lzma" "$keep/"
fi
fi
cat "$dir/data" "$dir/data.lzma" >/dev/null

pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bytes=$(stat -L -c %s "$dir/data")
made=$("${pin[@]}" "$tool" lzma-decode "$dir/data.lzma" 2>&1 >/dev/null)
if [ "$made" != "$bytes" ]; then
  echo "LZMA DECODE MISMATCH: made $made of $bytes bytes" >&2
  exit 1
fi
# "wall cpu" of one run of a command whose output goes to /dev/null.
timed() {
  /usr/bin/time -o "$dir/time" -f '%e %U %S' "${pin[@]}" "$@" >/dev/null 2>&1
  awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }' "$dir/time"
}
: >"$dir/lzma_ours"
: >"$dir/lzma_ref"
for _ in 1 2 3; do
  timed "$tool" lzma-decode "$dir/data.lzma" >>"$dir/lzma_ours"
  timed xz -T1 -d -c "$dir/data.lzma" >>"$dir/lzma_ref"
done

py_snappy() {
  "${pin[@]}" "$python" - "$dir/data" <<'PY'
import snappy, sys, time
data = open(sys.argv[1], "rb").read()
piece = 4 << 20
t0, p0 = time.perf_counter(), time.process_time()
blocks = [snappy.compress(snappy.compress(data[i:i + piece])) for i in range(0, len(data), piece)]
t1, p1 = time.perf_counter(), time.process_time()
n = sum(len(snappy.uncompress(snappy.uncompress(b))) for b in blocks)
t2, p2 = time.perf_counter(), time.process_time()
assert n == len(data)
print(f"{t1 - t0:.6f} {t2 - t1:.6f} {n} {p1 - p0:.6f} {p2 - p1:.6f}")
PY
}
# Each line: compress wall, restore wall, bytes, compress cpu, restore cpu.
: >"$dir/snappy_ours"
: >"$dir/snappy_ref"
for _ in 1 2 3; do
  "${pin[@]}" "$tool" snappy "$dir/data" >>"$dir/snappy_ours"
  py_snappy >>"$dir/snappy_ref"
done
col() { awk -v c="$2" '{ print $c }' "$1" | median; }

echo "runs (wall cpu):"
echo "  LZMA ours: $(paste -sd, "$dir/lzma_ours")"
echo "  LZMA xz:   $(paste -sd, "$dir/lzma_ref")"
echo "  Snappy ours (compress/restore wall, bytes, compress/restore cpu): $(paste -sd, "$dir/snappy_ours")"
echo "  Snappy python3-snappy:                                          $(paste -sd, "$dir/snappy_ref")"

# name, our wall and cpu times, theirs, their name
report() {
  awk -v n="$1" -v s="$size_mib" -v o="$2" -v oc="$3" -v r="$4" -v rc="$5" -v tn="$6" 'BEGIN {
    printf "%-16s ours %7.1f MiB/s (cpu %7.1f)   %-15s %7.1f MiB/s (cpu %7.1f)   ratio %.3f, cpu %.3f (target >= 1.0)\n",
      n, s / o, s / oc, tn, s / r, s / rc, r / o, rc / oc }'
}
echo "medians of three runs:"
report "LZMA decode" "$(col "$dir/lzma_ours" 1)" "$(col "$dir/lzma_ours" 2)" \
  "$(col "$dir/lzma_ref" 1)" "$(col "$dir/lzma_ref" 2)" "xz -T1 -d"
report "Snappy compress" "$(col "$dir/snappy_ours" 1)" "$(col "$dir/snappy_ours" 4)" \
  "$(col "$dir/snappy_ref" 1)" "$(col "$dir/snappy_ref" 4)" "python3-snappy"
report "Snappy restore" "$(col "$dir/snappy_ours" 2)" "$(col "$dir/snappy_ours" 5)" \
  "$(col "$dir/snappy_ref" 2)" "$(col "$dir/snappy_ref" 5)" "python3-snappy"
