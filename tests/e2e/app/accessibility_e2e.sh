#!/usr/bin/env bash
# The installer as a screen reader reads it: in a D-Bus session of its own with the
# accessibility bus started by at-spi-bus-launcher, the real executable runs against the
# stand-in service with Qt's AT-SPI bridge always on, and accessibility_walk.py reads its
# controls from outside.
# Usage (inside an X server): accessibility_e2e.sh <installer> <devservice> <payload>
set -uo pipefail

if [ "${VANTORA_A11Y_SESSION:-}" != 1 ]; then
  command -v dbus-run-session >/dev/null || { echo "FAIL: dbus-run-session is missing (package dbus)" >&2; exit 1; }
  exec env VANTORA_A11Y_SESSION=1 dbus-run-session -- "$0" "$@"
fi

installer=$1 devservice=$2 payload=$3
here=$(cd "$(dirname "$0")" && pwd)
port=18765
launcher_bin=/usr/libexec/at-spi-bus-launcher
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$launcher_bin" ] || fail "$launcher_bin is missing (package at-spi2-core)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "pyatspi is missing (package python3-pyatspi)"
. "$here/../e2e_common.sh"
port_answers "$port" && fail "port $port is already in use; the installer's compiled-in service address needs it"

"$launcher_bin" --launch-immediately >"$work/launcher.log" 2>&1 &
pids+=($!)

start_devservice "$port" "$work/service.log" --payload "$payload" --events "$work/events"

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$installer" 2>"$work/installer.log" &
installer_pid=$!
pids+=("$installer_pid")

if ! timeout 120 /usr/bin/python3 "$here/accessibility_walk.py" "$installer_pid"; then
  echo "--- installer log" >&2; cat "$work/installer.log" >&2
  echo "--- launcher log" >&2; cat "$work/launcher.log" >&2
  exit 1
fi
kill -0 "$installer_pid" 2>/dev/null || fail "the installer ended during the walk"
echo "accessibility walk passed"
