#!/usr/bin/env bash
# The service's listing of a large tree against find and rsync on the same
# tree, in one run, on a warm page cache (best of three each):
#   find T -printf '%p %s %T@ %m %U %G\n'   (a status call per entry)
#   rsync -a --list-only T/
#   the service: text format, zipped; indexed format (WITHSECURITY, the
#   default scanning threads): its record pass (the walk and the finished part
#   files and index) and the whole request, zipped.
# The tree: 200,000 files in 10,000 folders, a tenth of the files with a user
# extended attribute, one subtree with an ACL. Prints the times, the ratios
# service / find (targets: indexed at most 0.85, text zipped at most 1.4) and
# the service's peak resident memory (target: under 100 MiB).
#
#   bench/listing.sh [folders, default 10000] [files, default 200000] [build folder]
#
# The build folder (default build/bench) is configured as a Release build when
# it has none yet. The tree lives in $TMPDIR (or /tmp) and is removed at the
# end.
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

timed() {  # seconds of a command's wall-clock time
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

best() {  # the shortest of three runs of a command printing seconds
  local b="" t
  for _ in 1 2 3; do
    t=$("$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

# service <format> [records]: the best seconds of three runs, and the
# largest peak resident memory (KiB) of them.
service() {
  local b="" m=0 t r
  for _ in 1 2 3; do
    read -r t r < <("$tool" list "$tree" "$@" 2>/dev/null)
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
    [ "$r" -gt "$m" ] && m=$r
  done
  echo "$b $m"
}

t_find=$(best timed find "$tree" -printf '%p %s %T@ %m %U %G\n')
t_rsync=$(best timed rsync -a --list-only "$tree/")
read -r t_text m_text < <(service text)
read -r t_indexed m_indexed < <(service indexed)
read -r t_records m_records < <(service indexed records)

awk -v f="$t_find" -v r="$t_rsync" -v t="$t_text" -v i="$t_indexed" -v p="$t_records" \
    -v mt="$m_text" -v mi="$m_indexed" -v mp="$m_records" 'BEGIN {
  printf "find -printf (stat)        %8.3f s\n", f
  printf "rsync --list-only          %8.3f s\n", r
  printf "service, text, zipped      %8.3f s   %.2fx find (target <= 1.40)  %.2fx rsync  peak %.1f MiB\n", t, t / f, t / r, mt / 1024
  printf "service, indexed records  %8.3f s   %.2fx find (target <= 0.85)  %.2fx rsync  peak %.1f MiB\n", p, p / f, p / r, mp / 1024
  printf "service, indexed, zipped   %8.3f s   %.2fx find                   %.2fx rsync  peak %.1f MiB\n", i, i / f, i / r, mi / 1024
}'
