#!/usr/bin/env bash
# The ZIP engine's extraction against Info-ZIP "unzip" and 7-Zip "7zz x" on
# an archive of many small files (default 200,000 files in 200 folders,
# sizes exponential with a mean of about 700 bytes, half of them random
# bytes and half text, made by "zip -r -1"), in one run: the median of
# ROUNDS (default 3) interleaved runs each, every run into a fresh folder on
# the same file system, on a warm page cache. The engine's run ends with one
# flush of the file system (its files are durable when it returns); the
# tools' runs are followed by a "sync -f" of that file system that is timed
# with them, so that all three pay for the same writes and none for other
# programs' writes. Prints wall-clock and processor seconds and the speed
# ratios (targets: the engine at least 1.2 times as fast as unzip and 1.5
# times as fast as 7-Zip), the engine's system calls per entry ("strace -c
# -f", when strace is there; NO_STRACE=1 leaves them out), then the peak
# memory of the engine and of 7-Zip on the package and on 1,000,000 empty
# entries, and the service's package check on those entries (with a log
# line for every entry): its peak and what it still holds once the package
# is done.
#
#   bench/zip_extract.sh [files, default 200000] [build folder]
#
# The build folder (default build/bench) is configured as a Release build when
# it has none yet. The data lives in $TMPDIR (or /tmp) and is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-200000}
build=${2:-$root/build/bench}
rounds=${ROUNDS:-3}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_zip_extract >/dev/null
tool="$build/bench/bench_zip_extract"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Writing ${files} files and zipping them ..."
python3 - "$work/src" "$files" <<'PY'
import os, random, sys
random.seed(11)
root, count = sys.argv[1], int(sys.argv[2])
words = [b"alpha", b"beta", b"gamma", b"delta", b"report", b"invoice", b"client", b"backup"]
folders = min(200, max(1, count))
for f in range(folders):
    folder = os.path.join(root, "folder%03d" % f)
    os.makedirs(folder, exist_ok=True)
    for i in range(count // folders + (1 if f < count % folders else 0)):
        size = int(random.expovariate(1 / 700.0))
        if i % 2:
            data = os.urandom(size)
        else:
            data = b" ".join(random.choice(words) for _ in range(size // 6 + 1))[:size]
        with open(os.path.join(folder, "file%05d.dat" % i), "wb") as out:
            out.write(data)
PY
(cd "$work/src" && zip -q -r -1 -X "$work/package.zip" .)
ls -l "$work/package.zip" | awk '{ printf "archive: %d bytes\n", $5 }'

TIMEFORMAT='%R %U %S'
engine_times=() unzip_times=() sevenzip_times=()
for _ in $(seq "$rounds"); do
  rm -rf "$work/out"; sync -f "$work"
  engine_times+=("$( { time "$tool" extract "$work/package.zip" "$work/out" >/dev/null; } 2>&1 )")
  rm -rf "$work/out"; sync -f "$work"
  unzip_times+=("$( { time { unzip -q -o "$work/package.zip" -d "$work/out"; sync -f "$work"; }; } 2>&1 )")
  rm -rf "$work/out"; sync -f "$work"
  sevenzip_times+=("$( { time { 7zz x -y -bd -bso0 "-o$work/out" "$work/package.zip"; sync -f "$work"; }; } 2>&1 )")
done
diff -r -q "$work/src" "$work/out" >/dev/null
"$tool" extract "$work/package.zip" "$work/check" >/dev/null
diff -r -q "$work/src" "$work/check" >/dev/null
# The medians of the wall-clock and of the processor seconds.
best() {
  local w c
  w=$(printf '%s\n' "$@" | awk '{ print $1 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  c=$(printf '%s\n' "$@" | awk '{ print $2 + $3 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%.3f %.3f\n' "$w" "$c"
}
read -r engine engine_cpu <<<"$(best "${engine_times[@]}")"
read -r unzip unzip_cpu <<<"$(best "${unzip_times[@]}")"
read -r sevenzip sevenzip_cpu <<<"$(best "${sevenzip_times[@]}")"
printf 'engine: %8.3f s wall %8.3f s cpu\n' "$engine" "$engine_cpu"
printf 'unzip:  %8.3f s wall %8.3f s cpu\n' "$unzip" "$unzip_cpu"
printf '7zz x:  %8.3f s wall %8.3f s cpu\n' "$sevenzip" "$sevenzip_cpu"

if [ "${NO_STRACE:-0}" != 1 ] && command -v strace >/dev/null; then
  rm -rf "$work/out"
  strace -c -f -o "$work/strace" "$tool" extract "$work/package.zip" "$work/out" >/dev/null
  awk -v n="$files" '$NF == "total" { calls = $4 }
    END { printf "engine: %.1f system calls per entry (strace -c -f)\n", calls / n }' "$work/strace"
fi

# Peak memory (maximum resident set) of the engine and of 7-Zip on the same
# package, and on an archive of 1,000,000 empty entries (the engine's entry
# limit; targets: at most 64 MiB and 128 MiB).
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rm -rf "$work/out"
engine_kib=$(peak "$tool" extract "$work/package.zip" "$work/out")
rm -rf "$work/out"
sevenzip_kib=$(peak 7zz x -y -bd -bso0 "-o$work/out" "$work/package.zip")
rm -rf "$work/out" "$work/src" "$work/check"
python3 - "$work/empty.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", allowZip64=True) as z:
    for i in range(1000000):
        z.writestr(zipfile.ZipInfo("e/%06d" % i), b"")
PY
engine_empty_kib=$(peak "$tool" extract "$work/empty.zip" "$work/out")
rm -rf "$work/out"
sevenzip_empty_kib=$(peak 7zz x -y -bd -bso0 "-o$work/out" "$work/empty.zip")
rm -rf "$work/out"
service_line=$(BENCH_VERBOSE_UNZIP_LOG=1 "$tool" service "$work/empty.zip" "$work/out")
rm -rf "$work/out"
awk -v e="$engine_kib" -v s="$sevenzip_kib" -v ee="$engine_empty_kib" -v se="$sevenzip_empty_kib" \
    'BEGIN { printf "peak memory, package: engine %.1f MiB, 7zz %.1f MiB (%.2f x; target <= 64 MiB)\n",
             e / 1024, s / 1024, e / s
             printf "peak memory, 1,000,000 empty entries: engine %.1f MiB, 7zz %.1f MiB (%.2f x; target <= 128 MiB)\n",
             ee / 1024, se / 1024, ee / se }'
echo "service, 1,000,000 empty entries, every entry logged (target: peak <= 128 MiB): $service_line"
awk -v e="$engine" -v u="$unzip" -v s="$sevenzip" -v ec="$engine_cpu" -v uc="$unzip_cpu" \
    -v sc="$sevenzip_cpu" 'BEGIN {
  printf "speed of the engine: %.2f x unzip (cpu %.2f; target >= 1.2), %.2f x 7zz (cpu %.2f; target >= 1.5)\n",
         u / e, uc / ec, s / e, sc / ec }'
