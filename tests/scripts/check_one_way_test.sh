#!/usr/bin/env bash
# The one-way check on small planted trees: a raw file-system call in a
# folder above the system layer fails it (unless its file is on the
# allow-list); member calls, comments and the lower folders do not.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-one-way"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect EXIT_CODE FOLDER CODE_LINE [ALLOWED_FILE]
expect() {
  local want=$1 folder=$2 line=$3 allowed=${4:-}
  rm -rf "$work/tree"
  mkdir -p "$work/tree/$folder" "$work/tree/scripts"
  printf 'void Planted() {\n%s\n}\n' "$line" >"$work/tree/$folder/planted.cpp"
  [ -n "$allowed" ] && echo "$allowed" >"$work/tree/scripts/raw-fs-allowed.txt"
  local got=0
  "$check" "$work/tree" >/dev/null 2>"$work/err" || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' in $folder/ (allowed: '${allowed}'): exit $got, expected $want" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  elif [ "$want" = 1 ] && ! grep -q "^$folder/planted.cpp:2: .*raw file-system call" "$work/err"; then
    echo "FAIL: '$line' in $folder/: the report does not name the call" >&2
    failures=$((failures + 1))
  fi
}

expect 1 service '  const int fd = open(path.c_str(), O_RDONLY);'
expect 1 service '  ::unlink(path.c_str());'
expect 1 settings '  std::FILE* f = std::fopen(path.c_str(), "rb");'
expect 1 zip '  if (stat(path.c_str(), &st) == 0) return;'
expect 1 net '  ok = rename(a, b) == 0 && mkdir(c, 0700) == 0;'
expect 0 service '  const int fd = open(path.c_str(), O_RDONLY);' 'service/planted.cpp'
expect 1 service '  const int fd = open(path.c_str(), O_RDONLY);' 'service/other.cpp'
expect 0 system '  const int fd = open(path.c_str(), O_RDONLY);'
expect 0 foundation '  ::unlink(path.c_str());'
expect 0 service '  file.open(path); p->stat(st); TFoo::rename(a, b);'
expect 0 service '  // open(path) is not called here'
expect 0 service '   * unlink(path) neither'
expect 0 service '  const int fd = OpenPath(path, O_RDONLY); PathStatus(path, st);'

[ "$failures" = 0 ] && echo "check-one-way: all cases pass"
exit $((failures > 0))
