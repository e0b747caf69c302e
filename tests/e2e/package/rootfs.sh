#!/usr/bin/env bash
# Prints the path of a minimal root file system (a tar) of the host's Debian release holding
# only what a stock desktop has (the packages named in packaging/excludelist) and Xvfb: no Qt,
# no libcurl, no JsonCpp, no ICU and no CJK font. It is built with mmdebstrap from the archive
# apt uses here, once, and kept in the cache folder under a name made from its package list,
# so later runs (also from fresh clones) reuse it. It needs the archive when the cache is empty:
# run it before entering a network namespace of one's own (scripts/test does).
# Usage: rootfs.sh [--release NAME] [--bare] [--with-gl] [--with PACKAGE]... [cache folder]
#   (default: the host's release, cache /var/cache/vantora-rootfs)
#   --release  another Debian release from the same archive (e.g. trixie, bullseye)
#   --bare     only the decompressor, not the desktop's libraries (a system the .run must refuse)
#   --with-gl  keep Mesa's drivers, LLVM and ICU: a desktop whose GL stack really loads
#   --with     one more package (e.g. weston)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
bare=0 with_gl=0
# Beyond the excluded libraries: the X server the test draws on, and the decompressor the .run
# needs (xz-utils has priority "standard": every Debian and Ubuntu desktop has it).
extra=(xz-utils)
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=${2:?}; shift 2 ;;
    --bare) bare=1; shift ;;
    --with-gl) with_gl=1; shift ;;
    --with) extra+=("${2:?}"); shift 2 ;;
    *) break ;;
  esac
done
cache=${1:-/var/cache/vantora-rootfs}

if [ "$bare" = 0 ]; then
  extra+=(xvfb)
  mapfile -t packages < <( { grep -v '^#' "$root/packaging/excludelist" | awk 'NF {print $2}'
                             printf '%s\n' "${extra[@]}"; } | sort -u)
else
  mapfile -t packages < <(printf '%s\n' "${extra[@]}" | sort -u)
fi
# A real desktop gets ICU only through its GL driver (Mesa's LLVM needs libxml2, which needs
# ICU). The packages stay installed, so the dependencies hold, but the files of ICU and of
# Mesa's drivers are left out: nothing in the root can lend the installer an ICU it forgot to
# bring, and Xvfb draws without GL as it does anyway. Documentation is left out for size.
# With --with-gl they stay: Mesa's EGL then binds to the system's Wayland libraries for real.
dpkg_options=(
  "path-exclude=/usr/share/doc/*"
  "path-exclude=/usr/share/man/*"
  "path-exclude=/usr/share/locale/*"
)
[ "$with_gl" = 1 ] || dpkg_options+=(
  "path-exclude=/usr/lib/x86_64-linux-gnu/libicu*"
  "path-exclude=/usr/lib/x86_64-linux-gnu/libLLVM*"
  "path-exclude=/usr/lib/x86_64-linux-gnu/libz3*"
  "path-exclude=/usr/lib/x86_64-linux-gnu/dri/*"
)
variant=minbase
key=$(printf '%s\n' "$release" "$variant" "${packages[@]}" "${dpkg_options[@]}" | sha256sum | cut -c1-16)
tarball="$cache/$release-$key.tar"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -s "$tarball" ]; then
  mapfile -t sources < <("$here/apt_sources.py" "$release")
  include=$(IFS=,; echo "${packages[*]}")
  dpkgopt=()
  for option in "${dpkg_options[@]}"; do dpkgopt+=(--dpkgopt="$option"); done
  # A fetch from the archive may fail for a moment (a mirror being updated, a dropped
  # connection): a few tries, and never a half-written tar left behind.
  trap 'rm -f "$tarball.part"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  attempts=3
  for attempt in $(seq 1 "$attempts"); do
    echo "rootfs: building $tarball with mmdebstrap (${#packages[@]} packages, try $attempt of $attempts)" >&2
    rm -f "$tarball.part"
    if mmdebstrap --quiet --variant="$variant" --include="$include" --format=tar "${dpkgopt[@]}" \
      "$release" "$tarball.part" "${sources[@]}" >&2; then
      mv "$tarball.part" "$tarball"
      break
    fi
    rm -f "$tarball.part"
    if [ "$attempt" = "$attempts" ]; then
      echo "rootfs: mmdebstrap failed $attempts times; is the archive reachable from here?" >&2
      exit 1
    fi
    sleep 10
  done
fi
echo "$tarball"
