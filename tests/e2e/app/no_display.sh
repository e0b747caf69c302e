#!/bin/sh
# The installer started where there is no display to show its window on (pkexec, a service, ssh
# without forwarding): one line that says how to start it instead, exit status 1, and nothing
# else: no abort of Qt's, no window system tried.
#   no_display.sh <installer>
set -u
installer=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0

# row <name> <expected text in the line> <env assignments...>
row() {
  name=$1; want=$2; shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM -u PKEXEC_UID "$@" \
    "$installer" >"$out/stdout" 2>"$out/stderr" </dev/null
  rc=$?
  lines=$(wc -l <"$out/stderr")
  if [ "$rc" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -qF -- "$want" "$out/stderr" ||
     [ -s "$out/stdout" ]; then
    echo "FAIL $name: exit $rc, $lines line(s) on standard error:"
    cat "$out/stderr"
    failed=1
  else
    echo "ok $name: $(cat "$out/stderr")"
  fi
}

row "no display at all" "neither DISPLAY nor WAYLAND_DISPLAY is set" HOME="$out"
row "started through pkexec" "pkexec passes none" HOME="$out" PKEXEC_UID=1000
row "X11 asked for, no display" "no display to show the window on" HOME="$out" \
  QT_QPA_PLATFORM=xcb
row "empty DISPLAY" "no display to show the window on" HOME="$out" DISPLAY=
exit $failed
