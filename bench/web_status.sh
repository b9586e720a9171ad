#!/usr/bin/env bash
# The web status server under load: runs the service (Release build, private
# home and temporary folder) and wrk against "status.php" and "/" on
# loopback with 4 and 64 connections, and prints requests per second, the
# latency percentiles and the errors of each run.
# Targets: at least 20,000 requests/s at 4 connections, p99 under 10 ms at 64
# connections, no errors.
#
#   bench/web_status.sh [seconds per run, default 10] [build folder, default build/bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
build=${2:-$root/build/bench}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/deps" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target VantorellRemoteService >/dev/null 2>&1

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-web-bench.XXXXXX")
mkdir "$work/home" "$work/temp"
mkfifo "$work/in"
HOME="$work/home" TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp" \
  "$build/service/VantorellRemoteService" <"$work/in" >"$work/out" 2>&1 &
service=$!
exec 7>"$work/in"
cleanup() {
  echo q >&7 || true
  exec 7>&-
  wait "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q "To stop, enter q" "$work/out" && break
  sleep 0.1
done
port=$(grep -o "Active on Port [0-9]*" "$work/out" | grep -o "[0-9]*$")
[ -n "$port" ] || { cat "$work/out"; echo "the service did not start" >&2; exit 1; }
echo "Service on port $port; $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %5s %12s %9s %9s %9s %9s %s\n" page conns "requests/s" p50 p90 p99 max errors
for page in status.php ""; do
  for conns in 4 64; do
    threads=$((conns < 4 ? conns : 4))
    # A short warm-up, then the measured run.
    wrk -t "$threads" -c "$conns" -d 1s "http://127.0.0.1:$port/$page" >/dev/null
    out=$(wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency "http://127.0.0.1:$port/$page")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p90=$(awk '$1=="90%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    max=$(awk '$1=="Latency" {print $4}' <<<"$out")
    errors=$(grep -E "Socket errors|Non-2xx" <<<"$out" | tr -s ' ' | paste -sd';' || true)
    printf "%-12s %5s %12s %9s %9s %9s %9s %s\n" "/$page" "$conns" "$rps" "$p50" "$p90" "$p99" \
      "$max" "${errors:-none}"
  done
done
