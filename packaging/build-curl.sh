#!/usr/bin/env bash
# Prints the path of a libcurl.so.4 for the bundle, built from Debian's own source package of the
# libcurl this machine has, with only what the installer uses: HTTP and HTTPS on OpenSSL,
# HTTP/2 (nghttp2), gzip (zlib) and proxies. Debian's build also links GnuTLS, p11-kit, nettle,
# GMP, libunistring, Kerberos, LDAP, RTMP and SSH (about 9 MB unpacked) that an http(s) client
# never calls. The same soname and symbol versions, so the installer built against the system's
# libcurl loads it unchanged. Certificates: none compiled in; the installer finds the system's
# (platform::SystemCertificates), and OpenSSL's own defaults are the fallback.
# Built once and kept in the cache folder under the version and the options, so later packages
# (also from fresh clones) reuse it; needs the archive only when the cache is empty.
# Usage: build-curl.sh [cache folder]   (default /var/cache/vantora-curl)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=${1:-/var/cache/vantora-curl}

version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev)
system_library=$(readlink -f "/usr/lib/$(gcc -print-multiarch)/libcurl.so.4")
options=(
  --disable-static --enable-shared --enable-versioned-symbols --disable-manual
  --with-openssl --with-nghttp2 --with-zlib
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt
  --without-libssh2 --without-libssh --without-librtmp --without-libidn2 --without-libpsl
  --without-gssapi --without-brotli --without-zstd
  --without-ca-bundle --without-ca-path --with-ca-fallback
)
key=$(printf '%s\n' "$version" "${options[@]}" "versioned like the system's" | sha256sum | cut -c1-16)
library="$cache/curl-$key/libcurl.so.4"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -s "$library" ]; then
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt's own archive as source entries, in an apt state of our own: the system's is untouched.
  "$root/tests/e2e/package/apt_sources.py" | sed 's/^deb /deb-src /' >"$work/sources.list"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  apt_options=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -qq)
  fetched=0
  for attempt in 1 2 3; do
    if apt-get "${apt_options[@]}" update >&2 &&
       (cd "$work" && apt-get "${apt_options[@]}" source "curl=$version" >&2); then
      fetched=1
      break
    fi
    echo "build-curl: fetching curl $version failed (try $attempt of 3)" >&2
    sleep 10
  done
  [ "$fetched" = 1 ] || { echo "build-curl: cannot fetch curl's source $version; is the archive reachable?" >&2; exit 1; }
  source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  # The symbols carry the version node of the system's libcurl (Debian's is not upstream's), so
  # the installer, linked against that one, binds to this one without a word from the loader.
  node=$(objdump -T "$system_library" | awk '$NF == "curl_easy_init" {print $(NF-1)}')
  [ -n "$node" ] || { echo "build-curl: no version node in $system_library" >&2; exit 1; }
  sed -i "s/^CURL_@CURL_LT_SHLIB_VERSIONED_FLAVOUR@[0-9]*\$/$node/" "$source/lib/libcurl.vers.in"
  echo "build-curl: building libcurl $version with only HTTP(S), HTTP/2 and zlib" >&2
  (cd "$source" && ./configure --prefix=/usr "${options[@]}" >"$work/configure.log" 2>&1 &&
     make -C lib -j "$(nproc)" >"$work/make.log" 2>&1) ||
    { tail -n 30 "$work/configure.log" "$work/make.log" >&2 2>/dev/null; exit 1; }
  mkdir -p "$work/out"
  cp -L "$source/lib/.libs/libcurl.so.4" "$work/out/libcurl.so.4"
  built=$(objdump -T "$work/out/libcurl.so.4" | awk '$NF == "curl_easy_init" {print $(NF-1)}')
  [ "$built" = "$node" ] || { echo "build-curl: the build's symbols are $built, not $node" >&2; exit 1; }
  rm -rf "$cache/curl-$key"
  mv "$work/out" "$cache/curl-$key"
fi
echo "$library"
