#!/usr/bin/env bash
# The .run on a stock system. A minimal root of the host's Debian release holds only what
# packaging/excludelist assumes of a desktop, and Xvfb (rootfs.sh); in it, with /proc, /dev and
# /tmp of its own (a mount and PID namespace, chroot), the .run starts against the stand-in
# service on loopback and "立即安装" is clicked. Checked: the .run printed nothing and passed on
# exit code 0, unpacked into a private 0700 folder that is gone afterwards, the payload started
# with the chosen folder, both usage events arrived, no bundled binary misses a library, and the
# window's lower half (its Chinese texts) looks as the same installer's does on the host, while
# the bundle without its font does not. Then all again with /tmp mounted noexec in the root.
# Also: a .run whose archive does not decompress starts nothing, and the .run unpacks only
# where nobody but root and the user may change a folder (a table of $TMPDIR, runtime and
# cache folders that are passed over, and what they must not get).
# Then other systems, each a root of its own: Debian 13 under X11 and under Wayland (weston),
# where the system's EGL driver binds to the system's Wayland libraries; a Fedora-style
# certificate layout with the payload served over https by nginx under a local authority; and
# systems below the floor (Debian 11, a missing library, no xz), which the .run refuses with one
# line before unpacking anything. Also: an ordinary user with /tmp noexec, the caller's umask
# reaching the payload, and a .run killed with SIGKILL: a second start while its installer runs
# says so, and the next start after it ended removes what it left.
# Usage (as root, in a network namespace of its own: tests/e2e/isolated.sh):
#   package_e2e.sh <.run> <vantora-devservice> <the same installer, built on the host>
#                  <the stock root's tar, from rootfs.sh> <out dir>
#                  <Debian 13's root (rootfs.sh --release trixie --with-gl --with weston)>
#                  <Debian 11's root (rootfs.sh --release bullseye --bare)>
set -uo pipefail
run_file=$(realpath "$1") devservice=$2 host_installer=$3 tarball=$4 out=$5
tarball13=$6 tarball11=$7
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
port=18765
work=$(mktemp -d /var/tmp/vantora-package-e2e.XXXXXX)
root="$work/root"
pids=()
root_pids=()

cleanup() {
  touch "$root/record/done" 2>/dev/null
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${root_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null   # unshare ignores TERM; the root's processes end with it
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
. "$here/../e2e_common.sh"
mkdir -p "$out"

# --- scripts/package refuses to make a release for the stand-in service or without a key
demo_key=$(grep -v '^#' "$repo/tools/devservice/demo-key/demo-release-public-key.b64")
while IFS='|' read -r url key why; do
  args=()
  [ -n "$url" ] && args+=(--service-url "$url")
  [ "$key" = KEY ] && args+=(--release-key "$demo_key")
  "$repo/scripts/package" "${args[@]}" >/dev/null 2>&1
  status=$?
  [ "$status" = 2 ] || fail "scripts/package did not refuse a release $why (exit $status)"
done <<'CASES'
||without any setting
http://127.0.0.1:18765|KEY|for the loopback service
http://localhost:8080|KEY|for localhost
http://[::1]|KEY|for the IPv6 loopback
https://service.invalid||without a release key
CASES
echo "ok: scripts/package refuses a release for a loopback service or without a key"

# --- --check verifies the archive; one byte changed anywhere in it fails the check
"$run_file" --check >/dev/null || fail "--check refuses the .run as built"
skip=$(sed -n 's/^skip=//p' "$run_file" | head -n 1)
header_bytes=$(head -n "$skip" "$run_file" | wc -c)
total_bytes=$(stat -c %s "$run_file")
for offset in "$header_bytes" $(( (header_bytes + total_bytes) / 2 )) $(( total_bytes - 1 )); do
  cp "$run_file" "$work/changed.run"
  python3 -c 'import sys
f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2]))
f.write(bytes([b[0] ^ 0x01]))' "$work/changed.run" "$offset"
  if "$work/changed.run" --check >/dev/null 2>&1; then
    fail "--check accepts the .run with the byte at $offset changed"
  fi
done
head -c $(( total_bytes - 1000 )) "$run_file" >"$work/cut.run"
chmod +x "$work/cut.run"
if "$work/cut.run" >/dev/null 2>&1; then
  fail "a cut .run starts"
fi
echo "ok: --check accepts the .run and refuses it with one byte changed (start, middle, end of the archive); a cut .run does not start"

# prepare_root <dir> <tar>: the root, with the test's files and an ordinary user (uid 1000).
prepare_root() {
  mkdir -p "$1"
  tar -xf "$2" -C "$1" || fail "cannot unpack $2"
  mkdir -p "$1/record" "$1/opt/e2e" "$1/home/user"
  chmod 1777 "$1/record"   # the payload writes there, also as the ordinary user
  chown 1000:1000 "$1/home/user"
  echo 'user:x:1000:1000::/home/user:/bin/sh' >>"$1/etc/passwd"
  echo 'user:x:1000:' >>"$1/etc/group"
  cp "$here/inside.sh" "$1/opt/e2e/"
  cp "$run_file" "$1/opt/e2e/installer.run"
}

# --- the stock root, and a look that it lacks what the bundle must bring
[ -s "$tarball" ] || fail "no stock root file system at $tarball"
prepare_root "$root" "$tarball"
for pattern in 'libQt6*' 'libcurl*' 'libjsoncpp*' 'libicu*'; do
  found=$(find "$root/usr/lib" -name "$pattern" | head -n 1)
  [ -z "$found" ] || fail "the stock root holds ${found#$root}"
done
while IFS= read -r font; do
  fc-query --format '%{lang}\n' "$font" | grep -q 'zh-cn' && fail "the stock root has a Chinese font: ${font#$root}"
done < <(find "$root/usr/share/fonts" -type f)

# --- the stand-in service, serving a payload that records how it was started
payload="$work/vantora-setup"
printf '#!/bin/sh\nprintf "argv0=%%s\\nargv1=%%s\\ncwd=%%s\\numask=%%s\\n" "$0" "$1" "$(pwd -P)" "$(umask)" >/record/payload\n' >"$payload"
start_devservice "$port" "$work/service.log" --payload "$payload" --events "$work/events" \
  --signing-key "$repo/tools/devservice/demo-key/demo-release-signing-key.pem"

# run_in_root <options of /tmp> <inside.sh arguments...>: starts the root's first process in
# the background ($root_pid) and waits for its X server.
run_in_root() {
  local tmp_options=$1
  shift
  rm -f "$root/record/x-ready" "$root/record/finished" "$root/record/done" "$root/record/payload"
  unshare --mount --pid --fork --kill-child --propagation private /bin/sh -c '
    set -e
    root=$1 tmp_options=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=755,nosuid tmpfs "$root/dev"
    for node in null zero full random urandom tty; do
      touch "$root/dev/$node"
      mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir "$root/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
    mount -t tmpfs -o "mode=1777,$tmp_options" tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
    mkdir -p -m 700 "$root/run/user/0" "$root/run/user/1000"
    chown 1000:1000 "$root/run/user/1000"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user/0 DISPLAY=:42 /bin/sh /opt/e2e/inside.sh "$@"
  ' sh "$root" "$tmp_options" "$@" &
  root_pid=$!
  root_pids+=("$root_pid")
  for _ in $(seq 1 200); do
    [ -e "$root/record/x-ready" ] && return 0
    kill -0 "$root_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "the root's X server did not start: $(cat "$root/record/xvfb.log" 2>/dev/null)"
}
end_root() {
  touch "$root/record/done"
  wait "$root_pid"
}

# The installer's window on the current display (a private display: only the root's programs
# draw there): the visible top-level window of the installer's size.
any_window() {
  local id
  for _ in $(seq 1 300); do
    for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
      [ "$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/{print $2}')" = 479 ] && { echo "$id"; return 0; }
    done
    sleep 0.05
  done
  return 1
}
# shot <window> <file>: waits until the window's lower half (below the animated banner) is
# painted and stays the same, then keeps a screenshot of the screen.
lower_half() { echo "479x200+$1+$(( $2 + 159 ))"; }
# The row of "阅读并同意" and "软件许可协议" in a window at (0,0): the Chinese the window draws
# with a font (the other Chinese is in its pictures). The folder box above it shows Latin text
# in the desktop's sans font, which may differ between the host and the root.
texts_row="479x30+0+322"
shot() {
  local geometry x y last="" now
  geometry=$(geometry_of "$1")
  x=${geometry%%,*} y=${geometry#*,}; y=${y%% *}
  for _ in $(seq 1 100); do
    import -silent -window root "$2" 2>/dev/null || { sleep 0.05; continue; }
    now=$(convert "$2" -crop "$(lower_half "$x" "$y")" +repage -depth 8 rgb:- | sha256sum)
    if [ "$now" = "$last" ] && [ "$(convert "$2" -crop "$(lower_half "$x" "$y")" -format '%k' info:)" -gt 2 ]; then
      echo "$x $y"
      return 0
    fi
    last=$now
    sleep 0.1
  done
  return 1
}

# --- the installer on the host, as a user with our development packages runs it
# -noreset, as in the root (inside.sh): window_of's polling must not make the server refuse
# the installer.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/host-display" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 1 200); do
  [ -s "$work/host-display" ] && break
  sleep 0.05
done
[ -s "$work/host-display" ] || fail "no X server for the host's installer"
export DISPLAY=":$(cat "$work/host-display")"
"$host_installer" 2>"$work/host.log" &
host_pid=$!
pids+=("$host_pid")
win=$(window_of "$host_pid") || fail "the host's installer shows no window: $(cat "$work/host.log")"
read -r hx hy < <(shot "$win" "$out/host.png") || fail "the host's installer window does not settle"
kill "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null

# --- no bundled binary misses a library in the stock root
export DISPLAY=:42
run_in_root nosuid,nodev ldd /opt/e2e/installer.run
for _ in $(seq 1 600); do [ -e "$root/record/finished" ] && break; sleep 0.05; done
end_root
[ -s "$root/record/ldd.files" ] || fail "the .run did not unpack in the root"
[ ! -s "$root/record/ldd.missing" ] || fail "libraries missing in the stock root: $(cat "$root/record/ldd.missing")"
echo "ok: every one of the $(cat "$root/record/ldd.files") files of the .run finds its libraries in the stock root"

# The pid of the installer the root's first process started (a descendant named after it).
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
installer_in_root() {
  local pid
  for _ in $(seq 1 200); do
    for pid in $(descendants "$root_pid"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = vantora-online- ] && { echo "$pid"; return 0; }
    done
    sleep 0.05
  done
  return 1
}

# install_in_root <name> <options of /tmp> <expected unpack parent> [VAR=value...]
install_in_root() {
  local name=$1 tmp_options=$2 parent=$3 win x y pid folders status events_before events_after
  shift 3
  events_before=$(wc -l <"$work/events" 2>/dev/null || echo 0)
  run_in_root "$tmp_options" run /opt/e2e/installer.run "$name" "$@"
  win=$(any_window) || fail "$name: no window from the .run: $(cat "$root/record/$name.err" 2>/dev/null)"
  read -r x y < <(shot "$win" "$out/$name.png") || fail "$name: the window does not settle"
  # While the installer runs: one unpack folder, private, where programs may run. The root's
  # own /tmp is seen through the installer's /proc entry.
  pid=$(installer_in_root) || fail "$name: cannot find the installer's process"
  folders=$(cd "/proc/$pid/root" && stat -c '/%n %a' tmp/vantora-online-installer.* \
    run/user/*/vantora-online-installer.* root/.cache/vantora-online-installer.* \
    home/user/.cache/vantora-online-installer.* 2>/dev/null)
  [ "$(echo "$folders" | grep -c .)" = 1 ] && echo "$folders" | grep -qx "$parent/vantora-online-installer\.[^/]* 700" ||
    fail "$name: the unpack folders are not one private folder under $parent: ${folders:-none}"
  "$here/compare_shots.py" "$out/host.png" "$out/$name.png" "$texts_row" 20 ||
    fail "$name: the window's texts differ from the host's (see $out)"
  xdotool mousemove --sync $(( x + 239 )) $(( y + 262 )) click 1   # "立即安装"
  for _ in $(seq 1 600); do [ -e "$root/record/finished" ] && break; sleep 0.05; done
  [ -e "$root/record/finished" ] || fail "$name: the .run did not end after the installation"
  # The payload runs on after the installer; the root (and all in it) ends once it has written.
  for _ in $(seq 1 200); do [ -s "$root/record/payload" ] && break; sleep 0.05; done
  end_root
  status=$(cat "$root/record/$name.status")
  [ "$status" = 0 ] || fail "$name: the .run ended with $status: $(cat "$root/record/$name.err")"
  [ ! -s "$root/record/$name.out" ] && [ ! -s "$root/record/$name.err" ] ||
    fail "$name: the .run printed: $(cat "$root/record/$name.out" "$root/record/$name.err")"
  [ -s "$root/record/payload" ] || fail "$name: the payload did not start"
  grep -qx 'argv1=/opt/Vantora|online_install' "$root/record/payload" ||
    fail "$name: the payload started with: $(cat "$root/record/payload")"
  grep -qx "argv0=$parent/.*" "$root/record/payload" ||
    fail "$name: the payload was not downloaded under $parent: $(cat "$root/record/payload")"
  # It outlives the unpack folder: it must not work in it.
  grep -qx "cwd=/opt/e2e" "$root/record/payload" ||
    fail "$name: the payload did not keep the caller's working directory: $(cat "$root/record/payload")"
  # The .run works under umask 077; the caller's (027, set by inside.sh) is the payload's.
  grep -qx "umask=0027" "$root/record/payload" ||
    fail "$name: the payload did not get the caller's umask: $(cat "$root/record/payload")"
  if grep -q 'vantora-online-installer\.' "$root/record/$name.left"; then
    fail "$name: the unpack folder is left behind: $(cat "$root/record/$name.left")"
  fi
  events_after=$(tail -n +"$(( events_before + 1 ))" "$work/events" | grep -o '"code":"[^"]*"' | tr '\n' ' ')
  [ "$events_after" = '"code":"S2_d01" "code":"S2_d02" ' ] ||
    fail "$name: the service got the usage events: ${events_after:-none}"
  echo "ok: $name: window as on the host, payload started with /opt/Vantora|online_install from $parent in the caller's working directory and umask, both usage events, exit 0, nothing printed, nothing left"
}
install_in_root tmp-exec nosuid,nodev /tmp
install_in_root tmp-noexec nosuid,nodev,noexec /run/user/0
install_in_root user-tmp-noexec nosuid,nodev,noexec /run/user/1000 AS_USER=1000

# --- the installer's exit status passes through: ended by a signal, the .run reports it too,
# and still removes its folder
run_in_root nosuid,nodev run /opt/e2e/installer.run signalled
installer_pid=$(installer_in_root) || installer_pid=""
[ -n "$installer_pid" ] || fail "signalled: cannot find the installer's process"
any_window >/dev/null || fail "signalled: no window from the .run"
kill -TERM "$installer_pid"
for _ in $(seq 1 200); do [ -e "$root/record/finished" ] && break; sleep 0.05; done
end_root
[ "$(cat "$root/record/signalled.status")" = 143 ] ||
  fail "signalled: the .run ended with $(cat "$root/record/signalled.status"), not 128+15"
! grep -q 'vantora-online-installer\.' "$root/record/signalled.left" ||
  fail "signalled: the unpack folder is left behind"
[ ! -s "$root/record/signalled.out" ] && [ ! -s "$root/record/signalled.err" ] ||
  fail "signalled: the .run printed: $(cat "$root/record/signalled.out" "$root/record/signalled.err")"
echo "ok: an installer ended by SIGTERM makes the .run end with 143, silently, and its folder goes"

# Whether the installer runs in the root now (no waiting, unlike installer_in_root).
installer_runs() {
  local pid
  for pid in $(descendants "$root_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = vantora-online- ] && return 0
  done
  return 1
}
service_requests() { grep -c ' -> ' "$work/service.log"; }
# refused <name> <what the message says>: the .run just started in the root must end by itself
# with exit 1 and that message, without ever starting the installer or asking the service.
refused() {
  local name=$1 message=$2 requests=$3
  for _ in $(seq 1 300); do
    installer_runs && fail "$name: the installer started"
    [ -e "$root/record/finished" ] && break
    sleep 0.05
  done
  [ -e "$root/record/finished" ] || fail "$name: the .run did not end"
  end_root
  [ "$(cat "$root/record/$name.status")" = 1 ] ||
    fail "$name: the .run ended with $(cat "$root/record/$name.status"), not 1"
  grep -q "$message" "$root/record/$name.err" ||
    fail "$name: the .run did not say \"$message\": $(cat "$root/record/$name.err")"
  [ "$(service_requests)" = "$requests" ] || fail "$name: the service was asked something"
  ! grep -q 'vantora-online-installer\.' "$root/record/$name.left" ||
    fail "$name: the unpack folder is left behind: $(cat "$root/record/$name.left")"
}

# --- an archive that does not decompress starts nothing: one byte changed inside the
# compressed data near its end, where the decompressor finds it only after most files are out
cp "$run_file" "$root/opt/e2e/damaged.run"
python3 -c 'import sys
f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2]))
f.write(bytes([b[0] ^ 0x01]))' "$root/opt/e2e/damaged.run" $(( total_bytes - 200000 ))
requests=$(service_requests)
run_in_root nosuid,nodev run /opt/e2e/damaged.run damaged
refused damaged "the archive is damaged" "$requests"
echo "ok: a .run with a byte changed 200 KB before its end says it is damaged, ends with 1 and starts nothing"

# --- where the .run unpacks: only where nobody but root and the user may change the folder or
# any folder above it (sticky ones aside), as the installer picks its own run folder; it makes
# no folder $TMPDIR names, ignores a relative one, and makes the cache folder only in a folder
# of its own. What was passed over gets nothing.
places=/opt/e2e/places
make_place() {  # make_place <name> <mode> <owner:group>
  mkdir -p "$root$places/$1" && chown "$3" "$root$places/$1" && chmod "$2" "$root$places/$1"
}
make_place other-user 755 65534:65534
make_place open 777 0:0
make_place open-above 777 0:0
make_place open-above/inner 755 0:0
make_place group 775 0:65534
make_place own-group 775 0:0
make_place sticky 1777 0:0
make_place relative 755 0:0
make_place run-other 700 65534:65534
make_place home-other 755 65534:65534
# unpack_folders <pid>: "<folder> <mode>" of every unpack folder the root holds, seen through
# the root's own /proc entry of the process.
unpack_folders() {
  (cd "/proc/$1/root" && find tmp run/user/0 root/.cache opt/e2e/places -maxdepth 3 -type d \
    -name 'vantora-online-installer.*' -printf '/%p %m\n' 2>/dev/null)
}
# untouched <name> <folders...>: each folder is empty, or missing when written "!folder".
untouched() {
  local name=$1 folder
  shift
  for folder in "$@"; do
    case $folder in
      !*) [ ! -e "$root${folder#!}" ] || fail "$name: ${folder#!} was made" ;;
      *) [ -z "$(ls -A "$root$folder")" ] || fail "$name: $folder got $(ls -A "$root$folder")" ;;
    esac
  done
}
while IFS='|' read -r -u 3 name tmp_options environment parent tmpdir left_alone; do
  requests=$(service_requests)
  # shellcheck disable=SC2086
  run_in_root "$tmp_options" run /opt/e2e/installer.run "$name" $environment
  if [ "$parent" = - ]; then
    refused "$name" "found no folder to unpack into" "$requests"
    # shellcheck disable=SC2086
    untouched "$name" $left_alone
    echo "ok: $name: nowhere to unpack: the .run says so, ends with 1 and starts nothing"
    continue
  fi
  any_window >/dev/null || fail "$name: no window from the .run: $(cat "$root/record/$name.err" 2>/dev/null)"
  pid=$(installer_in_root) || fail "$name: cannot find the installer's process"
  folders=$(unpack_folders "$pid")
  [ "$(echo "$folders" | grep -c .)" = 1 ] && echo "$folders" | grep -qx "$parent/vantora-online-installer\.[^/]* 700" ||
    fail "$name: the unpack folders are not one private folder under $parent: ${folders:-none}"
  got=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^TMPDIR=//p')
  [ "$got" = "$tmpdir" ] || fail "$name: the installer got TMPDIR=$got, not $tmpdir"
  # shellcheck disable=SC2086
  untouched "$name" $left_alone
  kill -TERM "$pid"
  for _ in $(seq 1 200); do [ -e "$root/record/finished" ] && break; sleep 0.05; done
  end_root
  [ "$(cat "$root/record/$name.status")" = 143 ] ||
    fail "$name: the .run ended with $(cat "$root/record/$name.status"), not 128+15"
  # Qt itself warns of a runtime folder that is not the user's; the .run says nothing.
  printed=$(cat "$root/record/$name.out"; grep -v '^QStandardPaths: runtime directory' "$root/record/$name.err")
  [ -z "$printed" ] || fail "$name: the .run printed: $printed"
  ! grep -q 'vantora-online-installer\.' "$root/record/$name.left" ||
    fail "$name: the unpack folder is left behind: $(cat "$root/record/$name.left")"
  echo "ok: $name: unpacked privately under $parent, the installer got TMPDIR=$tmpdir${left_alone:+, nothing in or at ${left_alone//!/}}, silent"
done 3<<'CASES'
tmpdir-other-user|nosuid,nodev|TMPDIR=/opt/e2e/places/other-user|/tmp|/tmp|/opt/e2e/places/other-user
tmpdir-open|nosuid,nodev|TMPDIR=/opt/e2e/places/open|/tmp|/tmp|/opt/e2e/places/open
tmpdir-below-open|nosuid,nodev|TMPDIR=/opt/e2e/places/open-above/inner|/tmp|/tmp|/opt/e2e/places/open-above/inner
tmpdir-group-writable|nosuid,nodev|TMPDIR=/opt/e2e/places/group|/tmp|/tmp|/opt/e2e/places/group
tmpdir-own-group|nosuid,nodev|TMPDIR=/opt/e2e/places/own-group|/opt/e2e/places/own-group|/opt/e2e/places/own-group|
tmpdir-sticky|nosuid,nodev|TMPDIR=/opt/e2e/places/sticky|/opt/e2e/places/sticky|/opt/e2e/places/sticky|
tmpdir-relative|nosuid,nodev|TMPDIR=places/relative|/tmp|/tmp|/opt/e2e/places/relative
tmpdir-missing|nosuid,nodev|TMPDIR=/opt/e2e/places/missing/deeper|/tmp|/tmp|!/opt/e2e/places/missing
runtime-other-user|nosuid,nodev,noexec|XDG_RUNTIME_DIR=/opt/e2e/places/run-other|/root/.cache|/root/.cache|/opt/e2e/places/run-other
nowhere|nosuid,nodev,noexec|XDG_RUNTIME_DIR=/opt/e2e/places/run-other HOME=/opt/e2e/places/home-other|-|-|/opt/e2e/places/run-other !/opt/e2e/places/home-other/.cache
CASES

# --- below the floor the .run names what the system lacks in one line, exits 1 and unpacks
# nothing: Debian 11 (glibc 2.31), and the stock root with a library every start loads, or gzip
# (which writes out the .run's own decompressor),
# taken away (moved aside for the row, put back after it).
# below_floor <name> <root> <path to move aside, or -> <what the line must say>
below_floor() {
  local name=$1 dir=$2 aside=$3 message=$4
  rm -f "$dir/record/$name".*
  [ "$aside" = - ] || mv "$dir$aside" "$dir$aside.aside" || fail "$name: cannot move $aside aside"
  unshare --mount --pid --fork --kill-child --propagation private /bin/sh -c '
    set -e
    mount -t proc proc "$1/proc"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/tmp"
    exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DISPLAY=:42 /bin/sh -c "cd /opt/e2e && ./installer.run >/record/$2.out 2>/record/$2.err
        echo \$? >/record/$2.status; ls -a /tmp /root/.cache >/record/$2.left 2>&1"
  ' sh "$dir" "$name"
  [ "$aside" = - ] || mv "$dir$aside.aside" "$dir$aside"
  [ "$(cat "$dir/record/$name.status")" = 1 ] ||
    fail "$name: the .run ended with $(cat "$dir/record/$name.status"), not 1: $(cat "$dir/record/$name.err")"
  [ "$(grep -c . "$dir/record/$name.err")" = 1 ] && grep -q "this system lacks $message" "$dir/record/$name.err" ||
    fail "$name: the .run did not say in one line that the system lacks $message: $(cat "$dir/record/$name.err")"
  ! grep -q 'vantora-online-installer\.' "$dir/record/$name.left" ||
    fail "$name: the .run unpacked: $(cat "$dir/record/$name.left")"
  echo "ok: $name: $(sed "s|^./installer.run: ||" "$dir/record/$name.err")"
}
[ -s "$tarball11" ] || fail "no Debian 11 root at $tarball11"
root11="$work/root11"
prepare_root "$root11" "$tarball11"
while IFS='|' read -r -u 3 name which aside message; do
  case $which in 11) dir=$root11 ;; *) dir=$root ;; esac
  below_floor "$name" "$dir" "$aside" "$message"
done 3<<'CASES'
debian-11|11|-|glibc 2.35 or later (it has 2.31)
no-fontconfig|12|/usr/lib/x86_64-linux-gnu/libfontconfig.so.1|the libraries libfontconfig.so.1
no-gzip|12|/usr/bin/gzip|the program gzip
CASES

# --- killed with SIGKILL: the .run's shell dies, its installer runs on with the lock of the
# unpack folder; a second start says so and unpacks nothing; once the installer has ended too,
# the next start removes the folder and the download folders killed runs left (only this
# user's, private ones), and runs. TMPDIR is a folder of the root's own disk, which outlives
# the runs.
keep=/opt/e2e/keep
mkdir -m 700 "$root$keep"
# folders_in_keep: "<name> <uid> <mode>" of what $keep holds, sorted.
folders_in_keep() { (cd "$root$keep" && stat -c '%n %u %a' -- * 2>/dev/null | sort); }
run_in_root nosuid,nodev steps /opt/e2e/installer.run
step() { echo "$*" >"$root/record/step"; }
step first TMPDIR=$keep
first=$(installer_in_root) || fail "killed: no installer from the first .run"
any_window >/dev/null || fail "killed: no window from the first .run"
shell=$(ps -o ppid= -p "$first" | tr -d ' ')
tr '\0' ' ' <"/proc/$shell/cmdline" | grep -q 'installer\.run' || fail "killed: no .run shell above the installer"
kill -KILL "$shell"
for _ in $(seq 1 100); do [ -s "$root/record/first.status" ] && break; sleep 0.05; done
[ "$(cat "$root/record/first.status")" = 137 ] || fail "killed: the first .run was not killed"
kill -0 "$first" 2>/dev/null || fail "killed: the installer did not outlive its .run"
left=$(folders_in_keep)
[ "$(echo "$left" | grep -c '^vantora-online-installer\.')" = 1 ] || fail "killed: not one unpack folder: $left"
step second TMPDIR=$keep
for _ in $(seq 1 200); do [ -s "$root/record/second.status" ] && break; sleep 0.05; done
[ "$(cat "$root/record/second.status")" = 0 ] ||
  fail "killed: the second start ended with $(cat "$root/record/second.status"): $(cat "$root/record/second.err")"
grep -q "is running already" "$root/record/second.err" ||
  fail "killed: the second start did not say the installer runs: $(cat "$root/record/second.err")"
[ "$(folders_in_keep)" = "$left" ] || fail "killed: the second start changed $keep: $(folders_in_keep)"
kill -KILL "$first"
for _ in $(seq 1 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
# What killed installers leave beside it: a download folder with a download, an empty one, one
# of another user and a folder of another user named like an unpack folder (both stay).
mkdir -m 700 "$root$keep/vantora-AbC123" "$root$keep/vantora-XyZ789" "$root$keep/vantora-other1" \
  "$root$keep/vantora-online-installer.other123"
echo payload >"$root$keep/vantora-AbC123/vantora-setup"
chown 65534:65534 "$root$keep/vantora-other1" "$root$keep/vantora-online-installer.other123"
step third TMPDIR=$keep
third=
for _ in $(seq 1 200); do
  for pid in $(descendants "$root_pid"); do
    [ "$pid" != "$first" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = vantora-online- ] && third=$pid
  done
  [ -n "$third" ] && break
  sleep 0.05
done
[ -n "$third" ] || fail "killed: no installer from the third .run: $(cat "$root/record/third.err")"
any_window >/dev/null || fail "killed: no window from the third .run: $(cat "$root/record/third.err")"
now=$(folders_in_keep)
# Of ours only the third run's own unpack folder and the download folder its installer made
# at start; what the first run left, and what was planted, is gone; the other user's stays.
expected="vantora-online-installer.other123 65534 700
vantora-other1 65534 700"
ours_now=$(echo "$now" | grep " 0 700$" | cut -d' ' -f1)
[ "$(echo "$now" | grep -v " 0 700$")" = "$expected" ] &&
  [ "$(echo "$ours_now" | grep -c '^vantora-online-installer\.')" = 1 ] &&
  [ "$(echo "$ours_now" | grep -vc '^vantora-online-installer\.')" -le 1 ] &&
  ! echo "$ours_now" | grep -qxF -e "$(echo "$left" | cut -d' ' -f1 | head -n 1)" \
    -e "$(echo "$left" | cut -d' ' -f1 | tail -n 1)" -e vantora-AbC123 -e vantora-XyZ789 ||
  fail "killed: after the third start $keep holds: $now (before: $left)"
kill -TERM "$third"
for _ in $(seq 1 200); do [ -s "$root/record/third.status" ] && break; sleep 0.05; done
end_root
[ "$(cat "$root/record/third.status")" = 143 ] || fail "killed: the third .run ended with $(cat "$root/record/third.status")"
[ ! -s "$root/record/third.err" ] || fail "killed: the third .run printed: $(cat "$root/record/third.err")"
rm -rf "${root:?}$keep"
echo "ok: killed: after SIGKILL a second start says the installer runs and unpacks nothing; once it ended, the next start removed its unpack folder and the download folders left (not another user's) and ran"

# --- Debian 13: the .run installs under X11, and under Wayland (weston) the installer shows its
# window with the system's own Wayland libraries, which Mesa's EGL binds to.
[ -s "$tarball13" ] || fail "no Debian 13 root at $tarball13"
stock_root=$root
root="$work/root13"
prepare_root "$root" "$tarball13"
install_in_root debian-13-x11 nosuid,nodev /tmp
rm -f "$root/record/payload"
run_in_root nosuid,nodev wayland /opt/e2e/installer.run debian-13-wayland
pid=$(installer_in_root) || fail "debian-13-wayland: no installer: $(grep -v '^\[' "$root/record/debian-13-wayland.err" | head -n 5)"
for _ in $(seq 1 200); do
  grep -q 'xdg_toplevel[@#][0-9]*\.set_title' "$root/record/debian-13-wayland.err" &&
    grep -q 'wl_surface[@#][0-9]*\.commit' "$root/record/debian-13-wayland.err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
sleep 2   # Mesa's calls into the Wayland library come while the window is drawn
kill -0 "$pid" 2>/dev/null ||
  fail "debian-13-wayland: the installer ended: $(grep -v '^\[' "$root/record/debian-13-wayland.err" | tail -n 5)"
grep -q 'xdg_toplevel[@#][0-9]*\.set_title' "$root/record/debian-13-wayland.err" ||
  fail "debian-13-wayland: no window on weston: $(tail -n 3 "$root/record/weston.log") $(grep -v '^\[' "$root/record/debian-13-wayland.err" | tail -n 5)"
# The maps name files as this side of the chroot sees them.
libraries=$(awk '{print $6}' "/proc/$pid/maps" | sort -u)
echo "$libraries" | grep -qxF "$root/usr/lib/x86_64-linux-gnu/$(readlink "$root/usr/lib/x86_64-linux-gnu/libwayland-client.so.0")" ||
  fail "debian-13-wayland: the installer does not use the system's libwayland-client: $(echo "$libraries" | grep wayland)"
echo "$libraries" | grep -q 'libEGL_mesa\.so' ||
  fail "debian-13-wayland: Mesa's EGL is not loaded, so the row shows nothing about it"
kill -TERM "$pid"
for _ in $(seq 1 200); do [ -e "$root/record/finished" ] && break; sleep 0.05; done
end_root
[ "$(cat "$root/record/debian-13-wayland.status")" = 143 ] ||
  fail "debian-13-wayland: the .run ended with $(cat "$root/record/debian-13-wayland.status")"
echo "ok: debian-13-wayland: the window is on weston, drawn with Mesa's EGL over the system's libwayland-client; SIGTERM ends it with 143"
rm -rf "$root"
root=$stock_root

# --- the comparison sees missing glyphs: the same bundle without its font draws boxes
mkdir -p "$root/opt/no-font"
unpack=$(sed -n 's/^unpack="\(.*\)"$/\1/p' "$run_file" | head -n 1)
tail -n +"$(( skip + 1 ))" "$run_file" | $unpack | tar -xf - -C "$root/opt/no-font"
rm -rf "$root/opt/no-font/fonts"
run_in_root nosuid,nodev run /opt/no-font/vantora-online-installer no-font
win=$(any_window) || fail "no window from the bundle without its font: $(cat "$root/record/no-font.err")"
shot "$win" "$out/no-font.png" >/dev/null || fail "the window without the font does not settle"
# unshare ignores TERM; its child, the root's first process, and all in the root go with it
{ kill -KILL "$root_pid"; wait "$root_pid"; } 2>/dev/null
if "$here/compare_shots.py" "$out/host.png" "$out/no-font.png" "$texts_row" 20; then
  fail "without its font the window still matches the host's: the comparison cannot see boxes"
fi
echo "ok: without the bundled font the texts differ from the host's, as they must"
# --- certificates where Fedora keeps them: the stock root's authorities are only the test's
# own, at /etc/pki/tls/certs/ca-bundle.crt (Debian's path absent), and the payload comes over
# https from nginx with a certificate of that authority. The same .run with the authority at
# no known place must fail the download ("网络中断！") and start nothing.
pki="$work/pki"
mkdir -p "$pki" "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Vantora test authority" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null || fail "cannot make the test's certificates"
. "$repo/bench/download/work_dir.sh"
tls_port=18443
{
  bench_nginx_head "$work/nginx"
  cat <<EOF_SERVER
  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    location / { proxy_pass http://127.0.0.1:$port; proxy_buffering off; }
  }
}
EOF_SERVER
} >"$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=("$!")
for _ in $(seq 1 200); do port_answers "$tls_port" && break; sleep 0.05; done
port_answers "$tls_port" || fail "nginx does not answer: $(cat "$work/nginx/error.log")"
kill "$service_pid"
wait "$service_pid" 2>/dev/null
start_devservice "$port" "$work/service-tls.log" --payload "$payload" --events "$work/events" \
  --signing-key "$repo/tools/devservice/demo-key/demo-release-signing-key.pem" \
  --download-base "https://127.0.0.1:$tls_port"
rm -rf "$root/etc/ssl/certs" "$root/usr/share/ca-certificates"
mkdir -p "$root/etc/pki/tls/certs"
cp "$pki/ca.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
install_in_root fedora-certificates nosuid,nodev /tmp
grep -q '"GET /download/vantora-setup HTTP/[0-9.]*" 200' "$work/nginx/access.log" ||
  fail "fedora-certificates: the payload did not come over https: $(cat "$work/nginx/access.log")"
echo "ok: fedora-certificates: the payload came over https, verified against the authority at Fedora's path"
mv "$root/etc/pki/tls/certs/ca-bundle.crt" "$root/etc/pki/tls/certs/elsewhere.pem"
requests=$(grep -c ' 200 ' "$work/nginx/access.log")
run_in_root nosuid,nodev run /opt/e2e/installer.run unknown-authority
win=$(any_window) || fail "unknown-authority: no window: $(cat "$root/record/unknown-authority.err")"
read -r x y < <(shot "$win" "$out/unknown-authority.png") || fail "unknown-authority: the window does not settle"
xdotool mousemove --sync $(( x + 239 )) $(( y + 262 )) click 1   # "立即安装"
for _ in $(seq 1 300); do grep -q 'certificate' "$root/record/unknown-authority.err" && break; sleep 0.05; done
grep -qi 'certificate' "$root/record/unknown-authority.err" ||
  fail "unknown-authority: the download did not fail on the certificate: $(cat "$root/record/unknown-authority.err")"
[ "$(grep -c ' 200 ' "$work/nginx/access.log")" = "$requests" ] || fail "unknown-authority: nginx served the payload"
[ ! -e "$root/record/payload" ] || fail "unknown-authority: the payload started"
{ kill -KILL "$root_pid"; wait "$root_pid"; } 2>/dev/null
echo "ok: unknown-authority: with the authority at no known place the download fails on the certificate and nothing starts"
echo "package e2e: all checks passed; screenshots in $out"
