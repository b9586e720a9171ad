#!/usr/bin/env bash
# The service answering checksum requests against md5sum on the same data, in
# one run, on a warm page cache:
#   (a) in this process, one request for one large file (default 2 GiB): MD5
#       of the whole file ("\\\ CHECKSUMREQ V5 WHOLE FILE") and the default
#       200,000-byte chunks (best of three each), against md5sum;
#   (b) the service program running (poll interval 5 s, MaxParallelMD5s 8):
#       a request naming 10,000 files of 100 KiB and one naming 2,000, from
#       the drop of the request (renamed into the watched folder) to the
#       answer (the request file gone: every result written and flushed),
#       against "xargs -a list -P8 -n 250 md5sum > out; sync" (median of
#       five rounds, interleaved); then the system calls per file of the
#       service over one more request of each size ("strace -c -f" attached
#       to it, when strace is there; NO_STRACE=1 leaves them out).
# Prints the throughputs and the ratios peer time / service time (targets:
# (a) at least 0.9; (b) at least 1.2 on both sizes, at most 12 system calls
# per file).
#
#   bench/requests.sh [large file MiB, default 2048] [files, default 10000] [build folder]
#
# Set SKIP_LARGE=1 to leave out (a), ROUNDS=<n> for another number of
# rounds of (b) than five. The build folder (default build/bench) is
# configured as a Release build when it has none yet. The data lives in
# $TMPDIR (or /tmp) and is removed at the end. Run it where port 8949 (or the
# next free one) may be used, e.g. under /work/isolate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
size_mib=${1:-2048}
files=${2:-10000}
build=${3:-$root/build/bench}
rounds=${ROUNDS:-5}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_requests VantorellRemoteService >/dev/null
tool="$build/bench/bench_requests"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-request-bench.XXXXXX")
service=""
cleanup() {
  if [ -n "$service" ]; then
    echo q >&7 || true
    wait "$service" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

report() {  # name, MiB, service time, peer time, peer name, target
  awk -v n="$1" -v s="$2" -v o="$3" -v r="$4" -v p="$5" -v g="$6" 'BEGIN {
    printf "%-34s service %6.3f s %8.1f MiB/s  %-22s %6.3f s  ratio %.3f (target >= %s)\n",
      n, o, s / o, p, r, r / o, g }'
}

if [ "${SKIP_LARGE:-0}" != 1 ]; then
  mkdir -p "$work/a"
  echo "Writing a ${size_mib} MiB file ..."
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/a/big.bin"
  cat "$work/a/big.bin" >/dev/null
  # answer <folder> <request text>: the service in this process answers it.
  answer() {
    printf '%s' "$2" >"$1/Vantorell.checksumrequest\$\$bench"
    "$tool" answer "$1"
  }
  whole_request=$(printf 'big.bin\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE')
  t_whole=$(best_of_three answer "$work/a" "$whole_request")
  ours=$(od -An -tx1 "$work/a/big.bin.VantorellMD5w" | tr -d ' \n')
  theirs=$(md5sum "$work/a/big.bin" | cut -d' ' -f1)
  if [ "$ours" != "$theirs" ]; then
    echo "DIGEST MISMATCH: service $ours, md5sum $theirs" >&2
    exit 1
  fi
  t_chunks=$(best_of_three answer "$work/a" "big.bin")
  t_md5sum_big=$(best_of_three wall_seconds md5sum "$work/a/big.bin")
  report "(a) ${size_mib} MiB, whole-file MD5" "$size_mib" "$t_whole" "$t_md5sum_big" md5sum 0.9
  report "(a) ${size_mib} MiB, 200,000-byte chunks" "$size_mib" "$t_chunks" "$t_md5sum_big" md5sum 0.9
  rm -rf "$work/a"
fi

# (b) The service program watching the request folder.
mkdir -p "$work/home/.Vantorell" "$work/temp"
echo "Writing the files of 100 KiB ..."
# Each case has a folder of its own, so that one case's results (a folder
# grown by 10,000 result files) do not weigh on the next.
sizes=$(printf '%s\n' "$files" 2000 | sort -nru | awk -v f="$files" '$1 <= f')
for n in $sizes; do
  mkdir -p "$work/b/many$n"
  head -c "$((n * 102400))" /dev/urandom | split -a 5 -d -b 102400 - "$work/b/many$n/f"
done
cat >"$work/home/.Vantorell/VantorellRemoteService.xml" <<EOF
<?xml version="1.0" encoding="ISO8859-1"?>
<XMLReg><Key Name="HKEY_LOCAL_MACHINE"><Key Name="Software"><Key Name="Vantorell"><Value Name="WatchFoldersForChecksumming" Type="2">$work/b
</Value><Value Name="RemoteServiceFlag" Type="2">$((5 * 65536))</Value><Value Name="MaxParallelMD5s" Type="1">8</Value></Key></Key></Key></XMLReg>
EOF
mkfifo "$work/in"
HOME="$work/home" TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp" \
  "$build/service/VantorellRemoteService" <"$work/in" >"$work/service.out" 2>&1 &
service=$!
exec 7>"$work/in"
for _ in $(seq 100); do
  if grep -q '^Running' "$work/service.out"; then break; fi
  sleep 0.1
done

# One round of N files: the service's drop-to-answer, then the peer's time.
round() {
  local n=$1 list="$work/list$1"
  rm -f "$work/b/many$n/"*.VantorellMD5
  sync
  cat "$work/b/many$n/"* >/dev/null
  sleep 0.3
  "$tool" drop "$work/b/Vantorell.checksumrequest\$\$bench" "$list"
  if [ "$(find "$work/b/many$n" -name '*.VantorellMD5' -size 16c | wc -l)" != "$n" ]; then
    echo "MISSING RESULTS for the request of $n files" >&2
    exit 1
  fi
}
peer() {
  local list="$work/list$1"
  sync
  (cd "$work/b" && wall_seconds sh -c "xargs -a '$list' -P8 -n 250 md5sum >'$work/peer.out'; sync")
}

results=()
for n in $sizes; do
  (cd "$work/b" && find "many$n" -type f -name 'f*' | sort) >"$work/list$n"
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    ours+=("$(round "$n")")
    theirs+=("$(peer "$n")")
  done
  results+=("$n $(median "${ours[@]}") $(median "${theirs[@]}")")
done
for r in "${results[@]}"; do
  read -r n o t <<<"$r"
  report "(b) ${n} x 100 KiB, drop to answer" "$(awk -v n="$n" 'BEGIN { print n * 100 / 1024 }')" \
    "$o" "$t" "xargs -P8 md5sum; sync" 1.2
done

# The system calls per file: strace counting every thread of the running
# service over one more request of each size.
if [ "${NO_STRACE:-0}" != 1 ] && command -v strace >/dev/null; then
  for n in $sizes; do
    strace -c -f -p "$service" -o "$work/strace$n" 2>/dev/null &
    tracer=$!
    sleep 1
    round "$n" >/dev/null
    kill -INT "$tracer"
    wait "$tracer" || true
    awk -v n="$n" '$NF == "total" { calls = $4 } $NF == "futex" { futex = $4 }
      END { printf "(b) %d x 100 KiB, system calls per file: %.1f (futex %.1f of them; target <= 12)\n",
            n, calls / n, futex / n }' "$work/strace$n"
  done
fi
