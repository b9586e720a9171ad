#!/usr/bin/env bash
# The network client against curl: both download the same body (2 GiB by
# default) from a local server, over plain HTTP and over HTTPS (a test CA
# made here), in one run, interleaved; prints each run's MB/s and the ratio
# of the medians (the client's throughput over curl's).
# Targets: at least 1.0x curl over HTTP, at least 0.9x over HTTPS.
#
#   bench/http_download.sh [bytes, default 2147483648] [runs, default 3] [build folder, default build/bench]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bytes=${1:-2147483648}
runs=${2:-3}
build=${3:-$root/build/bench}
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTORELL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target bench_http_download >/dev/null
client="$build/bench/bench_http_download"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-http-bench.XXXXXX")
servers=()
cleanup() {
  for fd in "${servers[@]}"; do eval "exec $fd>&-"; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=Bench CA" 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr \
    -subj /CN=localhost 2>/dev/null &&
  printf 'subjectAltName=DNS:localhost\n' >srv.ext &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
    -extfile srv.ext 2>/dev/null)

start_server() {  # name, then the server's extra arguments; sets port
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$python" "$root/bench/http_download_server.py" "$work/$name.port" "$bytes" "$@" <"$work/$name.in" &
  local fd=$((7 + ${#servers[@]}))
  eval "exec $fd>\"$work/$name.in\""
  servers+=("$fd")
  for _ in $(seq 100); do [ -f "$work/$name.port" ] && break; sleep 0.1; done
  port=$(cat "$work/$name.port")
}
start_server plain
plain_port=$port
start_server tls "$work/srv.pem" "$work/srv.key"
tls_port=$port

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

report() {  # label, url, curl options...
  local label=$1 url=$2; shift 2
  local ours=() theirs=()
  for run in $(seq "$runs"); do
    read -r got seconds < <("$client" get "$url" "$work/ca.pem")
    [ "$got" = "$bytes" ] || { echo "$label: the client got $got of $bytes bytes" >&2; exit 1; }
    ours+=("$(mbs "$bytes" "$seconds")")
    local t
    t=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' "$@" "$url")
    [ "${t#* }" = "$bytes" ] || { echo "$label: curl got ${t#* } of $bytes bytes" >&2; exit 1; }
    theirs+=("$(mbs "$bytes" "${t% *}")")
    echo "$label run $run: client ${ours[-1]} MB/s, curl ${theirs[-1]} MB/s"
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  echo "$label: client $a MB/s, curl $b MB/s, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')x"
}

echo "Downloading $bytes bytes, $runs runs each (median)"
report "HTTP " "http://127.0.0.1:$plain_port/data"
report "HTTPS" "https://localhost:$tls_port/data" --cacert "$work/ca.pem"
