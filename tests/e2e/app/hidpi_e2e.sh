#!/usr/bin/env bash
# The real installer at device pixel ratios 1 and 2 (QT_SCALE_FACTOR): the window covers
# 479x359 logical pixels, so 958x718 device pixels at ratio 2; the install button's device pixels
# are exactly those of the picture drawn for that ratio (156.png, 156@2x.png) wherever the
# picture is opaque, and the banner shows a slide of the GIF drawn for that ratio.
# Screenshots stay in the output folder: hidpi-1.png, hidpi-2.png.
# Usage (inside an X server of at least 1000x800): hidpi_e2e.sh <installer> <devservice> <payload> <resources dir> <output dir>
set -uo pipefail

installer=$1 devservice=$2 payload=$3 resources=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
port=18765
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
display_alive() { xdpyinfo >/dev/null 2>&1; }
fail() {
  display_alive || { echo "display $DISPLAY went away: $*" >&2; exit 75; }
  echo "FAIL: $*" >&2
  exit 1
}
display_alive || { echo "display $DISPLAY does not answer" >&2; exit 75; }
. "$here/../e2e_common.sh"
start_devservice "$port" "$work/service.log" --payload "$payload" --events "$work/events"

# The install button's logical rectangle (155,254 168x30) and a part of the banner clear of the
# glyphs (100,60 300x160), in device pixels at ratio $1.
for ratio in 1 2; do
  QT_SCALE_FACTOR=$ratio "$installer" 2>"$work/installer-$ratio.log" &
  pid=$!
  pids+=("$pid")
  win=$(window_of "$pid") || fail "no window at ratio $ratio: $(cat "$work/installer-$ratio.log")"
  geometry=$(geometry_of "$win")
  [ "$geometry" = "0,0 $((479 * ratio))x$((359 * ratio))" ] ||
    fail "window at ratio $ratio: $geometry, expected 0,0 $((479 * ratio))x$((359 * ratio))"
  echo "ratio $ratio: window $geometry"
  suffix=""; [ "$ratio" = 2 ] && suffix="@2x"
  for slide in 0 1 2 3; do
    convert "$resources/gif/170$suffix.gif[$slide]" -crop "$((300 * ratio))x$((160 * ratio))+$((100 * ratio))+$((60 * ratio))" +repage "$work/slide-$slide.png" ||
      fail "cannot cut slide $slide"
  done
  # Mapped is not yet painted, and the banner moves on every 3 s: screenshots until the button
  # and one of the slides show, or the time is up.
  shot="$out/hidpi-$ratio.png"
  matched=""
  for _ in $(seq 1 40); do
    import -window root "$shot" || fail "no screenshot"
    if /usr/bin/python3 "$here/compare_region.py" "$shot" "$resources/png/156$suffix.png" \
           $((155 * ratio)) $((254 * ratio)) opaque 2>"$work/button.txt"; then
      for slide in 0 1 2 3; do
        if /usr/bin/python3 "$here/compare_region.py" "$shot" "$work/slide-$slide.png" \
               $((100 * ratio)) $((60 * ratio)) all 2>"$work/banner.txt"; then
          matched=$slide
          break
        fi
      done
    fi
    [ -n "$matched" ] && break
    sleep 0.25
  done
  echo "screenshot: $shot"
  [ -n "$matched" ] || fail "at ratio $ratio: $(cat "$work/button.txt" "$work/banner.txt" 2>/dev/null)"
  echo "ratio $ratio: install button and banner slide $matched match the pictures"
  kill "$pid"; wait "$pid" 2>/dev/null
done
echo "hidpi checks passed"
