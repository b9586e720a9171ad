#!/usr/bin/env bash
# The ZIP engine against Info-ZIP "zip -9" on a listing-like text (default
# 200 MiB: folder lines and entry lines with names, sizes, times and
# attributes, as the service's text listings hold them), in one run, on a warm
# page cache (three interleaved runs each; the median counts). Prints both
# times (wall clock and processor, user + system) and sizes and the ratios
# engine / zip (targets: time at most 1.15, size at most 1.0). On a busy
# machine the processor time varies far less than the wall-clock time.
#
#   bench/zip_listing.sh [MiB, default 200] [build folder]
#
# BENCH_CPUS=<list> runs both programs pinned to those processors (taskset).
#
# The build folder (default build/bench) is configured as a Release build when
# it has none yet. The data lives in $TMPDIR (or /tmp) and is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-200}
build=${2:-$root/build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_zip_listing >/dev/null
tool="$build/bench/bench_zip_listing"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Writing a ${size_mib} MiB listing-like text ..."
python3 - "$work/listing.txt" "$size_mib" <<'PY'
import random, sys
random.seed(7)
path, mib = sys.argv[1], int(sys.argv[2])
words = ["src", "docs", "photos", "2023", "2024", "backup", "projects", "client", "invoices",
         "music", "archive", "build", "report", "final", "draft", "notes", "data", "old"]
exts = [".txt", ".pdf", ".jpg", ".docx", ".xlsx", ".cpp", ".h", ".mp3", ".zip", ".png"]
limit = mib * 1024 * 1024
with open(path, "w") as f:
    written = 0
    while written < limit:
        folder = "/srv/share/" + "/".join(random.choice(words) for _ in range(random.randint(1, 5)))
        line = "D\t%s\t%d\n" % (folder, random.randint(1400000000, 1700000000))
        f.write(line); written += len(line)
        for _ in range(random.randint(1, 40)):
            name = "%s_%d%s" % (random.choice(words), random.randint(1, 99999), random.choice(exts))
            line = "F\t%s\n\t%d\t%d\t%d\t%s\n" % (name, random.randint(0, 50000000),
                   random.randint(1400000000, 1700000000), random.choice([32, 33, 2080]),
                   random.choice(["o:1000 g:1000 m:644", "o:0 g:0 m:600", "o:1000 g:100 m:664"]))
            f.write(line); written += len(line)
PY
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
# Interleaved runs, so that a change of the machine's load hits both alike;
# wall-clock and processor seconds (user + system) of each, median of three.
TIMEFORMAT='%R %U %S'
engine_times=() infozip_times=()
for _ in 1 2 3; do
  rm -f "$work/engine.zip" "$work/infozip.zip"
  engine_times+=("$( { time "${pin[@]}" "$tool" zip "$work/listing.txt" "$work/engine.zip" >/dev/null; } 2>&1 )")
  infozip_times+=("$( { time "${pin[@]}" zip -q -9 -j "$work/infozip.zip" "$work/listing.txt"; } 2>&1 )")
done
median() {  # the median wall-clock and processor seconds of "wall user system" lines
  local w c
  w=$(printf '%s\n' "$@" | awk '{ print $1 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  c=$(printf '%s\n' "$@" | awk '{ print $2 + $3 }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%.3f %.3f\n' "$w" "$c"
}
read -r engine engine_cpu <<<"$(median "${engine_times[@]}")"
read -r infozip infozip_cpu <<<"$(median "${infozip_times[@]}")"
printf 'runs (wall user system): engine %s | zip %s\n' "$(IFS=,; echo "${engine_times[*]}")" \
  "$(IFS=,; echo "${infozip_times[*]}")"
engine_size=$(stat -c %s "$work/engine.zip")
infozip_size=$(stat -c %s "$work/infozip.zip")
unzip -tq "$work/engine.zip" >/dev/null
printf 'engine (level 9): %8.3f s wall %8.3f s cpu  %12d bytes\n' "$engine" "$engine_cpu" "$engine_size"
printf 'zip -9:           %8.3f s wall %8.3f s cpu  %12d bytes\n' "$infozip" "$infozip_cpu" "$infozip_size"
awk -v a="$engine" -v b="$infozip" -v ac="$engine_cpu" -v bc="$infozip_cpu" -v c="$engine_size" \
    -v d="$infozip_size" 'BEGIN {
  printf "ratios engine / zip: time %.3f (cpu %.3f; target <= 1.15), size %.4f (target <= 1.0)\n",
         a / b, ac / bc, c / d }'
