#!/usr/bin/env bash
# The Wayland tier: a headless weston of its own (own runtime folder and socket), the ui tests of
# the installer window and the banner on Qt's wayland platform, then the real installer against
# the stand-in service: its window must be mapped at 479x359 logical pixels, and a screenshot
# through weston-screenshooter must show it. Nothing here is skipped: a machine that cannot run
# weston or Qt's wayland plugin fails the tier.
# Usage: isolated.sh wayland_tier.sh <build dir>   (a network namespace of its own keeps the
# installer's service port 18765 free; without one, run it under flock /tmp/vantora-e2e.lock)
set -uo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
port=18765
fail() { echo "FAIL (wayland): $*" >&2; exit 1; }

command -v weston >/dev/null || fail "weston is missing (package weston)"
command -v weston-screenshooter >/dev/null || fail "weston-screenshooter is missing (package weston)"
qtplugins=$(QT_QPA_PLATFORM=offscreen qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null ||
            echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
ls "$qtplugins"/platforms/libqwayland-*.so >/dev/null 2>&1 || fail "Qt's wayland platform plugin is missing (package qt6-wayland)"
for exe in tests/ui/app/test_app_window tests/ui/controls/TestCPictureEx \
           tests/ui/install/test_installer_window app/vantora-online-installer \
           tools/devservice/vantora-devservice tools/devservice/vantora-demo-setup; do
  [ -x "$build/$exe" ] || fail "$build/$exe is not built"
done

runtime=$(mktemp -d /tmp/vantora-wayland.XXXXXX)
chmod 700 "$runtime"
socket="vantora-wayland-$$"
pids=()
weston_pid=""
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  if [ -n "$weston_pid" ]; then
    kill "$weston_pid" 2>/dev/null
    wait "$weston_pid" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$runtime
export WAYLAND_DISPLAY=$socket
export QT_QPA_PLATFORM=wayland
unset DISPLAY

weston --backend=headless-backend.so --use-pixman --debug --socket="$socket" \
       --width=1280 --height=1024 --log="$runtime/weston.log" >/dev/null 2>&1 &
weston_pid=$!
for _ in $(seq 1 200); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || fail "weston ended at start: $(cat "$runtime/weston.log")"
  sleep 0.05
done
[ -S "$runtime/$socket" ] || fail "weston made no socket: $(cat "$runtime/weston.log")"
echo "weston $weston_pid on $socket"

# 1. The ui tests that show the installer window and the banner, on wayland. A headless weston
# has no seat; Qt's wayland text input then crashes on the tests' synthetic key presses, so the
# tests run without an input method (a desktop session has a seat and is not affected).
# run_ui <test> [function left out...]: on Wayland the compositor, not the client, places and
# moves windows, so a test of where a dragged window ends up has nothing to observe there.
run_ui() {
  local exe=$1; shift
  local functions
  functions=$("$build/$exe" -functions | sed 's/()$//') || fail "$exe lists no functions"
  for left_out in "$@"; do
    functions=$(printf '%s\n' "$functions" | grep -vx "$left_out")
  done
  echo "--- $exe${*:+ (without $*)}"
  # shellcheck disable=SC2086
  (cd "$runtime" && QT_IM_MODULE=none timeout 300 "$build/$exe" $functions) || fail "$exe failed on wayland"
}
run_ui tests/ui/app/test_app_window drag
run_ui tests/ui/controls/TestCPictureEx
run_ui tests/ui/install/test_installer_window
run_ui tests/ui/app/test_hidpi

# 2. The real installer against the stand-in service.
. "$here/../e2e_common.sh"
devservice=$build/tools/devservice/vantora-devservice
start_devservice "$port" "$runtime/service.log" \
    --payload "$build/tools/devservice/vantora-demo-setup" --events "$runtime/events"

# The client's side of the protocol tells what it mapped: its toplevel's window geometry and
# the buffers it attached.
WAYLAND_DEBUG=client "$build/app/vantora-online-installer" 2>"$runtime/installer.log" &
installer=$!
pids+=("$installer")
mapped=""
for _ in $(seq 1 200); do
  if grep -q 'xdg_toplevel@[0-9]*\.set_title' "$runtime/installer.log" &&
     grep -q 'wl_surface@[0-9]*\.attach(wl_buffer' "$runtime/installer.log"; then
    mapped=yes
    break
  fi
  kill -0 "$installer" 2>/dev/null || fail "the installer ended: $(tail -20 "$runtime/installer.log")"
  sleep 0.05
done
[ -n "$mapped" ] || fail "the installer mapped no window"
geometry=$(grep -o 'xdg_surface@[0-9]*\.set_window_geometry([^)]*)' "$runtime/installer.log" | tail -n 1)
echo "window geometry: $geometry"
[[ "$geometry" == *"(0, 0, 479, 359)" ]] || fail "window geometry $geometry, expected 479x359"
buffers=$(grep -o 'create_buffer(new id wl_buffer@[0-9]*, [0-9]*, [0-9]*, [0-9]*' "$runtime/installer.log" |
          awk -F', ' '{print $3 "x" $4}' | sort -u | tr '\n' ' ')
echo "buffers: $buffers"
[[ " $buffers" == *" 479x359 "* ]] || fail "no 479x359 buffer among: $buffers"

# The compositor's own picture of its output, until it shows the painted window or the time is up.
out="$build/tests/e2e/wayland"
mkdir -p "$out"
found=""
for _ in $(seq 1 40); do
  rm -f "$runtime"/wayland-screenshot-*.png
  (cd "$runtime" && timeout 30 weston-screenshooter) || fail "weston-screenshooter failed"
  shot=$(ls "$runtime"/wayland-screenshot-*.png 2>/dev/null | head -n 1)
  [ -n "$shot" ] || fail "weston-screenshooter wrote no screenshot"
  cp "$shot" "$out/installer-wayland.png"
  if /usr/bin/python3 "$here/find_window.py" "$shot" "$root/resources" >"$runtime/find.txt" 2>&1; then
    found=yes
    break
  fi
  sleep 0.25
done
echo "screenshot: $out/installer-wayland.png"
cat "$runtime/find.txt"
[ -n "$found" ] || fail "the screenshot does not show the window: $(cat "$runtime/find.txt")"

kill "$installer" 2>/dev/null
wait "$installer" 2>/dev/null
echo "wayland tier passed"
