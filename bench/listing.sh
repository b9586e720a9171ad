#!/usr/bin/env bash
# The service's listing of a large tree against find and rsync on the same
# tree, in one run, on a warm page cache (three interleaved runs each; the
# median counts):
#   find T -printf '%p %s %T@ %m %U %G\n'   (a status call per entry)
#   rsync -a --list-only T/
#   the service: text format, zipped, and its record pass alone (the walk and
#   the finished part file: the rest of the zipped time is the ZIP); indexed
#   format (WITHSECURITY, the default scanning threads): its record pass (the
#   walk and the finished part files and index) and the whole request, zipped.
# The tree: 200,000 files in 10,000 folders, a tenth of the files with a user
# extended attribute, one subtree with an ACL. Prints the times, the ratios
# service / find (targets: indexed at most 0.85, text zipped at most 1.4) and
# the service's peak resident memory (target: under 100 MiB). The processor
# time (user + system) of each is printed too: on a busy machine it varies
# far less than the wall-clock time.
#
#   bench/listing.sh [folders, default 10000] [files, default 200000] [build folder]
#
# The build folder (default build/bench) is configured as a Release build when
# it has none yet. The tree lives in $TMPDIR (or /tmp) and is removed at the
# end. Pinning (taskset) would starve the scanning threads: not done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folders=${1:-10000}
files=${2:-200000}
build=${3:-$root/build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_listing >/dev/null
tool="$build/bench/bench_listing"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-listing-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/T"
echo "Writing ${files} files in ${folders} folders ..."
"$tool" make "$tree" "$folders" "$files"
if command -v setfacl >/dev/null; then
  setfacl -R -m u:nobody:rX "$tree/t0"
else
  echo "(setfacl missing: no ACL subtree)"
fi
find "$tree" >/dev/null  # warm the cache

timed() {  # wall-clock and processor seconds of a command
  /usr/bin/time -o "$work/time" -f '%e %U %S' "$@" >/dev/null 2>&1
  awk '{ printf "%.6f %.6f\n", $1, $2 + $3 }' "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Three rounds; in each, every command runs once, so that a change of the
# machine's load hits them alike. Lines: wall, processor seconds, and for the
# service its peak resident memory (KiB).
for f in find rsync text textrecords indexed records; do : >"$work/$f"; done
for _ in 1 2 3; do
  timed find "$tree" -printf '%p %s %T@ %m %U %G\n' >>"$work/find"
  timed rsync -a --list-only "$tree/" >>"$work/rsync"
  "$tool" list "$tree" text 2>/dev/null | awk '{ print $1, $3, $2 }' >>"$work/text"
  "$tool" list "$tree" text records 2>/dev/null | awk '{ print $1, $3, $2 }' >>"$work/textrecords"
  "$tool" list "$tree" indexed 2>/dev/null | awk '{ print $1, $3, $2 }' >>"$work/indexed"
  "$tool" list "$tree" indexed records 2>/dev/null | awk '{ print $1, $3, $2 }' >>"$work/records"
done
for f in find rsync text textrecords indexed records; do
  [ "$(wc -l <"$work/$f")" = 3 ] || { echo "a run of $f failed" >&2; exit 1; }
  echo "runs of $f (wall cpu [peak KiB]): $(paste -sd, "$work/$f")"
done
col() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
peak() { awk '$3 > m { m = $3 } END { print m + 0 }' "$work/$1"; }
t_find=$(col find 1) c_find=$(col find 2)
t_rsync=$(col rsync 1) c_rsync=$(col rsync 2)
t_text=$(col text 1) c_text=$(col text 2) m_text=$(peak text)
t_textrec=$(col textrecords 1) c_textrec=$(col textrecords 2) m_textrec=$(peak textrecords)
t_indexed=$(col indexed 1) c_indexed=$(col indexed 2) m_indexed=$(peak indexed)
t_records=$(col records 1) c_records=$(col records 2) m_records=$(peak records)

awk -v f="$t_find" -v r="$t_rsync" -v t="$t_text" -v i="$t_indexed" -v p="$t_records" \
    -v cf="$c_find" -v cr="$c_rsync" -v ct="$c_text" -v ci="$c_indexed" -v cp="$c_records" \
    -v mt="$m_text" -v mi="$m_indexed" -v mp="$m_records" \
    -v tr="$t_textrec" -v cx="$c_textrec" -v mx="$m_textrec" 'BEGIN {
  printf "%-27s %8s %8s %-30s %8s %s\n", "", "wall", "x find", "", "x rsync", "cpu (x find)"
  printf "%-27s %7.3fs %8s %-30s %8s %6.3fs\n", "find -printf (stat)", f, "1.00", "", "", cf
  printf "%-27s %7.3fs %8s %-30s %8s %6.3fs\n", "rsync --list-only", r, "", "", "1.00", cr
  printf "%-27s %7.3fs %7.2fx %-30s %7.2fx %6.3fs (%.2fx)  peak %.1f MiB\n", "service, text, zipped", t, t / f, "(target <= 1.40)", t / r, ct, ct / cf, mt / 1024
  printf "%-27s %7.3fs %7.2fx %-30s %7.2fx %6.3fs (%.2fx)  peak %.1f MiB\n", "service, text records", tr, tr / f, "", tr / r, cx, cx / cf, mx / 1024
  printf "%-27s %7.3fs %7.2fx %-30s %7.2fx %6.3fs (%.2fx)  peak %.1f MiB\n", "service, indexed records", p, p / f, "(target <= 0.85)", p / r, cp, cp / cf, mp / 1024
  printf "%-27s %7.3fs %7.2fx %-30s %7.2fx %6.3fs (%.2fx)  peak %.1f MiB\n", "service, indexed, zipped", i, i / f, "", i / r, ci, ci / cf, mi / 1024
}'
