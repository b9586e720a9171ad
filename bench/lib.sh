# Helpers shared by the benchmark scripts; each sources this file:
#   . "$root/bench/lib.sh"

# wall_seconds <command...>: runs a command, its output discarded, and
# prints its wall-clock time in seconds.
wall_seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# best_of_three <command...>: the shortest of three runs of a command that
# prints its own seconds (wall_seconds <command...> for any command).
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    t=$("$@")
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}
