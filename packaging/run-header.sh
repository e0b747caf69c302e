# The start of the .run, written by makeself (scripts/package passes it as --header): makeself
# sources this file with the archive's figures set, and appends the compressed tar after it.
# It replaces makeself's own header so that the .run prints nothing on success, needs no
# terminal, unpacks into a private folder where programs may run (also when /tmp is mounted
# noexec) and passes the installer's exit code on. VANTORA_UNPACK, when set, replaces makeself's
# command for unpacking (scripts/package lets xz use every core).
cat << EOF > "$archname"
#!/bin/sh
# $LABEL: a self-extracting archive made with makeself $MS_VERSION.
# Run it to start the installer. --check verifies the archive, --list shows its files.
label="$LABEL"
skip=$SKIP
size=$totalsize
sha256=$SHAsum
unpack="${VANTORA_UNPACK:-$GUNZIP_CMD}"
program="$SCRIPT"
EOF
cat << 'EOF' >> "$archname"
umask 077

payload() {
    tail -n +"$((skip + 1))" -- "$0"
}

# The archive's size and SHA-256, against the figures written above when it was made.
check() {
    actual=$(payload | wc -c | tr -d ' ')
    if [ "$actual" != "$size" ]; then
        echo "$0: the archive holds $actual bytes instead of $size: the file is damaged or incomplete" >&2
        return 2
    fi
    actual=$(payload | sha256sum | cut -c1-64)
    if [ "$actual" != "$sha256" ]; then
        echo "$0: SHA-256 $actual differs from $sha256: the file is damaged" >&2
        return 2
    fi
    echo "$0: $label: size and SHA-256 are right"
}

case "${1:-}" in
--check)
    check
    exit $?
    ;;
--list)
    payload | $unpack | tar -tf -
    exit $?
    ;;
--help)
    echo "Usage: $0 [--check | --list]"
    echo "Without an option it starts $label."
    exit 0
    ;;
esac

# A cheap look at the length on every start: a cut download fails here with a clear message.
# The decompressor's own check catches damage inside.
header_bytes=$(head -n "$skip" -- "$0" | wc -c | tr -d ' ')
total_bytes=$(wc -c < "$0" | tr -d ' ')
if [ "$((total_bytes - header_bytes))" != "$size" ]; then
    echo "$0: the file is incomplete ($((total_bytes - header_bytes)) of $size archive bytes); download it again" >&2
    exit 2
fi

# True when a program may run from the folder (it is not on a noexec mount).
runs_in() {
    printf '#!/bin/sh\nexit 0\n' > "$1/.probe" && chmod 700 "$1/.probe" && "$1/.probe" 2>/dev/null
}

# The private folder (mode 0700): in the temporary folder, or where programs may run if that is
# mounted noexec: the session's runtime folder, then the user's cache folder.
temp_root=${TMPDIR:-/tmp}
dir=
for base in "$temp_root" "${XDG_RUNTIME_DIR:-}" "${XDG_CACHE_HOME:-${HOME:-}/.cache}"; do
    case "$base" in /*) ;; *) continue ;; esac
    [ -d "$base" ] || mkdir -p "$base" 2>/dev/null || continue
    dir=$(mktemp -d "$base/vantora-online-installer.XXXXXXXX" 2>/dev/null) || { dir=; continue; }
    if runs_in "$dir"; then
        rm -f "$dir/.probe"
        break
    fi
    rm -rf "$dir"
    dir=
done
if [ -z "$dir" ]; then
    echo "$0: found no folder to unpack into where programs may run (tried $temp_root, \$XDG_RUNTIME_DIR and the cache folder)" >&2
    exit 1
fi
trap 'rm -rf "$dir"' EXIT
# A signal while unpacking ends the script through exit, so the EXIT trap still removes the folder.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if ! payload | $unpack | (cd "$dir" && tar --no-same-owner -xf -) || [ ! -x "$dir/$program" ]; then
    echo "$0: could not unpack the installer into $dir; the file may be damaged (try $0 --check)" >&2
    exit 1
fi
chmod 700 "$dir"

# The installer downloads the full installer into the temporary folder and starts it from
# there; where that folder is noexec, it gets the one found above.
if [ "$base" != "$temp_root" ]; then
    TMPDIR=$base
    export TMPDIR
fi
# Qt plugins of another Qt must not be loaded into the bundled one.
unset QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH

"$dir/$program" "$@" &
child=$!
# A signal to this script ends the installer too; the folder goes when it has ended.
trap 'kill -TERM "$child" 2>/dev/null' HUP INT TERM
while :; do
    # The status speaks for itself: the shell's own "Terminated" would be noise.
    wait "$child" 2>/dev/null
    status=$?
    kill -0 "$child" 2>/dev/null || break
done
exit "$status"
EOF
