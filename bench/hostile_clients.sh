#!/usr/bin/env bash
# The service against clients that mean harm (bench/hostile_clients.py):
# builds a Release service and runs every attack for the given time on a
# fresh service, printing its memory, the status page's answer time and the
# stop time of each (the SFTP attacks also their own figures). Target: growth
# under 20 MB, status under 1 s, stop under 1 s.
#
#   bench/hostile_clients.sh [seconds per attack, default 60] [build folder, default build/bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target VantorellRemoteService >/dev/null 2>&1
exec python3 "$root/bench/hostile_clients.py" "$build/service/VantorellRemoteService" "$seconds"
