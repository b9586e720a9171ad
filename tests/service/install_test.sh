#!/usr/bin/env bash
# The installation of a build folder (cmake --install): the program, the
# systemd unit that starts it with its settings file, the settings folder of
# mode 0700, and a unit that systemd-analyze verifies (where the tool is).
# Arguments: the build folder.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }

# Into a folder of its own: the unit names that folder's program and file.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/log" || { cat "$work/log"; fail "install"; }
unit=$prefix/lib/systemd/system/vantorell.service
[ -x "$prefix/sbin/VantorellRemoteService" ] || fail "no program in $prefix/sbin"
[ -f "$unit" ] || fail "no unit $unit"
[ "$(mode "$prefix/etc/vantorell")" = 700 ] || fail "settings folder mode $(mode "$prefix/etc/vantorell")"
grep -qx "ExecStart=$prefix/sbin/VantorellRemoteService -c $prefix/etc/vantorell/VantorellRemoteService.xml" "$unit" \
  || fail "ExecStart: $(grep ExecStart= "$unit")"
# An existing settings folder keeps its mode (and what it holds).
chmod 0750 "$prefix/etc/vantorell"
cmake --install "$build" --prefix "$prefix" >"$work/log"
[ "$(mode "$prefix/etc/vantorell")" = 750 ] || fail "an existing settings folder was changed"

# The standard place, staged below DESTDIR: /usr/local and /etc/vantorell.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/log" || { cat "$work/log"; fail "staged install"; }
staged=$stage/usr/local/lib/systemd/system/vantorell.service
[ -x "$stage/usr/local/sbin/VantorellRemoteService" ] || fail "no program in /usr/local/sbin"
[ "$(mode "$stage/etc/vantorell")" = 700 ] || fail "/etc/vantorell mode $(mode "$stage/etc/vantorell")"
grep -qx 'ExecStart=/usr/local/sbin/VantorellRemoteService -c /etc/vantorell/VantorellRemoteService.xml' "$staged" \
  || fail "ExecStart: $(grep ExecStart= "$staged")"
grep -qx 'ConfigurationDirectory=vantorell' "$staged" || fail "no ConfigurationDirectory"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the units were not verified"
  exit 0
fi
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
# The staged unit as it will be, its program looked up where it is staged.
sed "s|^ExecStart=/usr/local/sbin/|ExecStart=$stage/usr/local/sbin/|" "$staged" >"$work/vantorell.service"
systemd-analyze verify "$work/vantorell.service" || fail "systemd-analyze verify (staged unit)"
echo "installed and verified"
