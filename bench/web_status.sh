#!/usr/bin/env bash
# The web status server under load against its peer: runs the service
# (Release build, private home and temporary folder) and a plain
# libmicrohttpd server with a pool of 8 threads that sends the same bytes
# (bench/web_peer.cpp, fed with the service's own pages as fetched at the
# start), and wrk against "status.php" and "/" on loopback with 4 and 64
# connections, the two servers taking turns for each case (ROUNDS turns each,
# default 3). Prints requests per second, the latency percentiles and the
# errors of each run, and the ratio of the medians (ours over the peer's
# requests per second) with the median p99 of each.
# Targets: at least 1.0x the peer in every case, p99 under 5 ms at 64
# connections, no errors.
#
#   bench/web_status.sh [seconds per run, default 5] [build folder, default build/bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${ROUNDS:-3}
build=${2:-$root/build/bench}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/deps packages.txt packages-test.txt" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing: run scripts/deps packages.txt packages-test.txt" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target VantorellRemoteService bench_web_peer >/dev/null 2>&1

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-web-bench.XXXXXX")
mkdir "$work/home" "$work/temp"
mkfifo "$work/in" "$work/peer-in"
HOME="$work/home" TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp" \
  "$build/service/VantorellRemoteService" <"$work/in" >"$work/out" 2>&1 &
service=$!
exec 7>"$work/in"
peer=
cleanup() {
  echo q >&7 || true
  exec 7>&-
  [ -n "$peer" ] && { exec 8>&- || true; wait "$peer" 2>/dev/null || true; }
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

# The peer sends the service's own bytes.
curl -sf "http://127.0.0.1:$port/status.php" -o "$work/status.html"
curl -sf "http://127.0.0.1:$port/" -o "$work/main.html"
peer_port=$((port == 18949 ? 18950 : 18949))
"$build/bench/bench_web_peer" "$peer_port" "$work/status.html" "$work/main.html" \
  <"$work/peer-in" >"$work/peer-out" 2>&1 &
peer=$!
exec 8>"$work/peer-in"
for _ in $(seq 100); do
  grep -q "ready" "$work/peer-out" && break
  sleep 0.1
done
grep -q "ready" "$work/peer-out" || { cat "$work/peer-out"; echo "the peer did not start" >&2; exit 1; }

echo "Service on port $port, peer on $peer_port; $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Bytes: /status.php $(stat -c %s "$work/status.html"), / $(stat -c %s "$work/main.html")"
printf "%-12s %5s %-8s %12s %9s %9s %9s %9s %s\n" page conns server "requests/s" p50 p90 p99 max errors
run() {  # server port page conns -> prints a row, sets rps and row_p99
  local server=$1 p=$2 page=$3 conns=$4 threads out p50 p90 p99 max errors
  threads=$((conns < 4 ? conns : 4))
  # A short warm-up, then the measured run.
  wrk -t "$threads" -c "$conns" -d 1s "http://127.0.0.1:$p/$page" >/dev/null
  out=$(wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency "http://127.0.0.1:$p/$page")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  row_p99=$p99
  max=$(awk '$1=="Latency" {print $4}' <<<"$out")
  errors=$(grep -E "Socket errors|Non-2xx" <<<"$out" | tr -s ' ' | paste -sd';' || true)
  printf "%-12s %5s %-8s %12s %9s %9s %9s %9s %s\n" "/$page" "$conns" "$server" "$rps" "$p50" \
    "$p90" "$p99" "$max" "${errors:-none}"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
ms() {  # a wrk time (us, ms or s) in milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[0-9]s$/) v *= 1000; print v }'
}
for page in status.php ""; do
  for conns in 4 64; do
    ours_rps=() peer_rps=() ours_p99=() peer_p99=()
    for _ in $(seq "$rounds"); do
      run service "$port" "$page" "$conns"
      ours_rps+=("$rps") ours_p99+=("$(ms "$row_p99")")
      run peer "$peer_port" "$page" "$conns"
      peer_rps+=("$rps") peer_p99+=("$(ms "$row_p99")")
    done
    a=$(printf "%s\n" "${ours_rps[@]}" | median)
    b=$(printf "%s\n" "${peer_rps[@]}" | median)
    awk -v a="$a" -v b="$b" -v p="/$page" -v c="$conns" \
      -v op="$(printf "%s\n" "${ours_p99[@]}" | median)" \
      -v pp="$(printf "%s\n" "${peer_p99[@]}" | median)" \
      'BEGIN { printf "%-12s %5s ratio    %12.2fx  (medians: %.0f / %.0f requests/s, p99 %.2f / %.2f ms)\n",
               p, c, (b > 0 ? a / b : 0), a, b, op, pp }'
  done
done
