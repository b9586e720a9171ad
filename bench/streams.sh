#!/usr/bin/env bash
# The stream benchmarks in one run: the digest comparison against md5sum and
# "openssl dgst -sha256" (digests.sh, ratios ours/theirs), then 1,000,000
# listing-like records written through the record writer and read back
# (records per second; the writer should stay above 2 million per second).
#
#   bench/streams.sh [size in MiB, default 1024] [build folder, default build/bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
build=${2:-$root/build/bench}

"$root/bench/digests.sh" "$size_mib" "$build"
cmake --build "$build" -j4 --target bench_record_streams >/dev/null
"$build/bench/bench_record_streams" run 1000000 "${TMPDIR:-/tmp}"
