# The start of the .run, written by makeself (scripts/package passes it as --header): makeself
# sources this file with the archive's figures set, and appends the compressed tar after it.
# It replaces makeself's own header so that the .run prints nothing on success, needs no
# terminal, unpacks into a private folder where programs may run (also when /tmp is mounted
# noexec) and that nobody but the user and root can change, starts nothing from an archive
# that does not decompress, and passes the installer's exit code on. Before it unpacks, it
# checks the system against the bundle's floor, removes what killed runs of the same user left,
# and leaves a second start alone while an installer of an earlier one still runs. VANTORA_UNPACK, when set,
# replaces makeself's command for unpacking; VANTORA_DECOMPRESSOR_FILE, when set, holds the
# .run's own decompressor (packaging/unzstd.c, gzip-compressed, in base64), which it then
# unpacks with;
# VANTORA_GLIBC, VANTORA_GLIBCXX and VANTORA_SYSTEM_LIBS name what the bundle needs of the system
# (scripts/package reads them off the bundle), which the .run checks before it unpacks.
cat << EOF > "$archname"
#!/bin/sh
# $LABEL: a self-extracting archive made with makeself $MS_VERSION.
# Run it to start the installer. --check verifies the archive, --list shows its files.
label="$LABEL"
skip=$SKIP
size=$totalsize
sha256=$SHAsum
unpack="${VANTORA_UNPACK:-$GUNZIP_CMD}"
program="${SCRIPT#./}"
glibc_floor="${VANTORA_GLIBC:-}"
glibcxx_floor="${VANTORA_GLIBCXX:-}"
system_libs="${VANTORA_SYSTEM_LIBS:-}"
decompressor='$(cat "${VANTORA_DECOMPRESSOR_FILE:-/dev/null}")'
EOF
cat << 'EOF' >> "$archname"
# Our own files are private; the installer gets the caller's umask back, so what the full
# installer it starts writes is as readable as the caller meant it to be.
caller_umask=$(umask)
umask 077

payload() {
    tail -n +"$((skip + 1))" -- "$0"
}

# Writes the .run's own decompressor to $1, when it has one; unpack then names it.
write_decompressor() {
    [ -n "$decompressor" ] || return 0
    printf '%s\n' "$decompressor" | base64 -d | gzip -dc > "$1" && chmod 700 "$1" ||
        { rm -f "$1"; return 1; }
    unpack=$1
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
    if [ -n "$decompressor" ]; then
        listing=$(mktemp -d) && write_decompressor "$listing/unzstd" || exit 1
        payload | $unpack | tar -tf -
        status=$?
        rm -rf "$listing"
        exit "$status"
    fi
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

# The floor: the C library and C++ runtime the bundle was built against, the system libraries
# every start loads, and the decompressor. Checked before anything is unpacked, so an older
# system gets one line naming what it lacks instead of a loader error after unpacking.
version_below() {  # version_below <have> <need>: true when have < need (dotted numbers)
    have=$1 need=$2
    while [ -n "$need" ]; do
        h=${have%%.*} n=${need%%.*}
        if [ "$have" = "${have#*.}" ]; then have=; else have=${have#*.}; fi
        if [ "$need" = "${need#*.}" ]; then need=; else need=${need#*.}; fi
        [ "${h:-0}" -lt "$n" ] 2>/dev/null && return 0
        [ "${h:-0}" -gt "$n" ] 2>/dev/null && return 1
    done
    return 1
}
newline='
'
known_libs=
known_read=
# Sets $found to where the system keeps the library $1; false when it has none. The usual
# folders first, which costs no process; the loader's cache only for what they lack (once).
system_lib() {
    found=
    for libdir in /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64; do
        [ -e "$libdir/$1" ] && { found=$libdir/$1; return 0; }
    done
    if [ -z "$known_read" ]; then
        known_read=1
        for ldconfig in /sbin/ldconfig /usr/sbin/ldconfig; do
            [ -x "$ldconfig" ] || continue
            known_libs=$newline$("$ldconfig" -p 2>/dev/null |
                sed -n 's/^[[:space:]]*\([^ ]*\) (.*x86-64.*) => \(.*\)$/\1 \2/p')$newline
            break
        done
    fi
    case $known_libs in
    *"$newline$1 "*)
        found=${known_libs#*"$newline$1 "}
        found=${found%%"$newline"*}
        [ -e "$found" ] && return 0  # the cache may outlive a removed library
        ;;
    esac
    found=
    return 1
}
lacks=
if [ -n "$glibc_floor" ]; then
    glibc=$(getconf GNU_LIBC_VERSION 2>/dev/null | sed -n 's/^glibc //p')
    if [ -z "$glibc" ]; then
        lacks="$lacks, glibc $glibc_floor or later (found no glibc)"
    elif version_below "$glibc" "$glibc_floor"; then
        lacks="$lacks, glibc $glibc_floor or later (it has $glibc)"
    fi
fi
if [ -n "$glibcxx_floor" ] && system_lib libstdc++.so.6 &&
    ! grep -q "GLIBCXX_$glibcxx_floor" "$found" 2>/dev/null; then
    lacks="$lacks, the C++ runtime of GCC 12 or later (GLIBCXX_$glibcxx_floor)"
fi
missing=
for lib in $system_libs; do
    system_lib "$lib" || missing="$missing $lib"
done
[ -z "$missing" ] || lacks="$lacks, the libraries$missing"
if [ -n "$decompressor" ]; then
    for tool in base64 gzip; do
        command -v "$tool" > /dev/null 2>&1 || lacks="$lacks, the program $tool"
    done
else
    command -v "${unpack%% *}" > /dev/null 2>&1 ||
        lacks="$lacks, the program ${unpack%% *} to unpack itself"
fi
if [ -n "$lacks" ]; then
    echo "$0: this system lacks ${lacks#, }; $label needs Ubuntu 22.04, Debian 12, Fedora 36, openSUSE Leap 15.6 or newer" >&2
    exit 1
fi

me=$(id -u)
my_group=$(id -g)

# Why a folder made in $1 (an absolute path without links) would not be ours alone; $why stays
# empty when it would. Every folder from there up to / must belong to us or to root, and none
# may let other users rename its entries (unless it is sticky): whoever may could swap our
# folder, or the installer in it, while we unpack or before it starts. The installer's run
# folder follows the same rule. $owner is the uid of $1 itself.
sharing_problem() {
    why=''
    owner=''
    path=$1
    set -- "$path"
    while [ "$path" != / ]; do
        path=${path%/*}
        path=${path:-/}
        set -- "$@" "$path"
    done
    modes=$(stat -c '%u %g %f' -- "$@" 2>/dev/null) || { why="cannot examine $1"; return; }
    while read -r uid gid mode; do
        mode=$((0x$mode))
        [ -n "$owner" ] || owner=$uid
        if [ $((mode & 61440)) != 16384 ]; then
            why="$1 is not a folder"
        elif [ "$uid" != "$me" ] && [ "$uid" != 0 ]; then
            why="$1 belongs to another user"
        elif [ $((mode & 512)) = 0 ] && { [ $((mode & 2)) != 0 ] ||
                { [ $((mode & 16)) != 0 ] && [ "$gid" != "$my_group" ]; }; }; then
            why="$1 may be changed by other users"
        fi
        [ -z "$why" ] || return
        shift
    done << END_OF_MODES
$modes
END_OF_MODES
}

passed_over=
pass_over() {
    passed_over="$passed_over$newline  $1"
}

# Makes the private folder in $1 and enters it: the one cd after which everything happens by
# relative path (or through /proc's link to it). False, with the folder gone, when $1 or the
# folder made there is not ours alone, or programs may not run there (a noexec mount).
tried=
enter_private_folder() {
    canon=$(cd -P -- "$1" 2>/dev/null && pwd -P) || { pass_over "$1: no such folder"; return 1; }
    case "$newline$tried$newline" in *"$newline$canon$newline"*) return 1 ;; esac
    tried="$tried$newline$canon"
    sharing_problem "$canon"
    [ -z "$why" ] || { pass_over "$1: $why"; return 1; }
    dir=$(mktemp -d "${canon%/}/vantora-online-installer.XXXXXXXX" 2>/dev/null) ||
        { dir=; pass_over "$1: cannot make a folder in it"; return 1; }
    if cd -P -- "$dir" 2>/dev/null && [ "$PWD" = "$dir" ] &&
        [ "$(stat -c '%u %f' .)" = "$me 41c0" ]; then
        if printf '#!/bin/sh\nexit 0\n' > .probe && chmod 700 .probe && ./.probe 2>/dev/null; then
            rm -f .probe
            # Held while this run lasts (the installer inherits it): the folder is in use.
            if [ -n "$have_flock" ] && : > .lock && exec 8< .lock; then
                flock -n 8 || :
            fi
            return 0
        fi
        pass_over "$1: programs may not run there (mounted noexec)"
    else
        pass_over "$1: the folder made there is not a private folder of ours"
    fi
    cd /
    rm -rf -- "$dir"
    dir=
    return 1
}

# The user's cache folder; made (0700) when missing, but only in a folder of our own that
# passes the rule, so that root never makes folders in another user's home.
cache_folder() {
    case "${XDG_CACHE_HOME:-}" in
    /*) cache=$XDG_CACHE_HOME ;;
    *) case "${HOME:-}" in /*) cache=$HOME/.cache ;; *) return 1 ;; esac ;;
    esac
    cache=${cache%"${cache##*[!/]}"}
    [ -n "$cache" ] || return 1
    [ ! -d "$cache" ] || return 0
    parent=${cache%/*}
    parent=$(cd -P -- "${parent:-/}" 2>/dev/null && pwd -P) ||
        { pass_over "$cache: no folder to make it in"; return 1; }
    sharing_problem "$parent"
    [ -z "$why" ] || { pass_over "$cache: $why"; return 1; }
    [ "$owner" = "$me" ] || { pass_over "$cache: $parent is not ours to make it in"; return 1; }
    mkdir -m 700 -- "${parent%/}/${cache##*/}" 2>/dev/null ||
        { pass_over "$cache: cannot make it"; return 1; }
}

# What earlier runs of ours left: unpack folders of a .run that was killed (SIGKILL, out of
# memory), and the installer's download folders (vantora-XXXXXX) of a killed installer or of a
# full installer that has ended. Only this user's own folders, in places that pass the rule
# above, and only when nothing uses them: a live .run holds the lock in its unpack folder (its
# installer inherits it), and a download folder is in use while a process has its program, its
# working directory or an open file in it.
have_flock=
command -v flock > /dev/null 2>&1 && have_flock=1
ours() {  # ours <path>: a private folder (not a link) of this user's, as we make them
    [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' -- "$1" 2>/dev/null)" = "$me 700" ]
}
used_by_a_process() {
    [ -n "$(find /proc/[0-9]*/cwd /proc/[0-9]*/exe /proc/[0-9]*/fd -maxdepth 1 \
        -lname "$1/*" -print -quit 2>/dev/null)" ]
}
leftover_places() {
    case "${TMPDIR:-}" in /*) echo "$TMPDIR" ;; esac
    echo /tmp
    case "${XDG_RUNTIME_DIR:-}" in /*) echo "$XDG_RUNTIME_DIR" ;; esac
    case "${XDG_CACHE_HOME:-}" in
    /*) echo "$XDG_CACHE_HOME" ;;
    *) case "${HOME:-}" in /*) echo "$HOME/.cache" ;; esac ;;
    esac
}
running=
leftovers=
while read -r place; do
    place=$(cd -P -- "$place" 2>/dev/null && pwd -P) || continue
    sharing_problem "$place"
    [ -z "$why" ] || continue
    for old in "${place%/}"/vantora-online-installer.*; do
        ours "$old" || continue
        if [ -e "$old/.lock" ]; then
            [ -n "$have_flock" ] || continue
            flock -n "$old/.lock" true 2> /dev/null || { running=$old; continue; }
        elif [ -z "$(find "$old" -maxdepth 0 -mmin +1 2>/dev/null)" ]; then
            continue  # made a moment ago by a .run that has not taken its lock yet
        fi
        leftovers="$leftovers$newline$old"
    done
    for old in "${place%/}"/vantora-??????; do
        ours "$old" && leftovers="$leftovers$newline$old"
    done
done << END_OF_PLACES
$(leftover_places)
END_OF_PLACES
# A second start while one runs would unpack and ask the service again: it says so instead.
if [ -n "$running" ]; then
    echo "$0: $label is running already (unpacked in $running); finish or close its window first" >&2
    exit 0
fi
while read -r old; do
    [ -n "$old" ] || continue
    case $old in */vantora-online-installer.*) ;; *) ! used_by_a_process "$old" || continue ;; esac
    rm -rf -- "$old" 2> /dev/null
done << END_OF_LEFTOVERS
$leftovers
END_OF_LEFTOVERS

# The archive is read through a descriptor opened before the cd below, where a relative $0
# would no longer name it.
exec 9< "$0" || exit 1
caller_dir=$PWD

dir=
trap 'if [ -n "$dir" ]; then rm -rf -- "$dir"; fi' EXIT
# A signal while unpacking ends the script through exit, so the EXIT trap still removes the folder.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The private folder (mode 0700): in $TMPDIR (when absolute), else /tmp; where that is passed
# over, in the session's runtime folder, then in the user's cache folder. Nothing $TMPDIR names
# is made.
place=
case "${TMPDIR:-}" in
/*) enter_private_folder "$TMPDIR" && place=$TMPDIR ;;
?*) pass_over "\$TMPDIR $TMPDIR: not an absolute path" ;;
esac
[ -n "$place" ] || { enter_private_folder /tmp && place=/tmp; }
if [ -z "$place" ]; then
    case "${XDG_RUNTIME_DIR:-}" in
    /*) enter_private_folder "$XDG_RUNTIME_DIR" && place=$XDG_RUNTIME_DIR ;;
    esac
fi
[ -n "$place" ] || { cache_folder && enter_private_folder "$cache" && place=$cache; }
if [ -z "$place" ]; then
    echo "$0: found no folder to unpack into that only we may change and where programs may run; passed over:$passed_over" >&2
    exit 1
fi

if ! write_decompressor ./.unzstd; then
    echo "$0: could not write its decompressor into $dir" >&2
    exit 1
fi
# The decompressor's status would be lost in the pipe (sh has no pipefail), and a damaged
# archive must not start: a failure leaves a mark beside the files.
{ tail -n +"$((skip + 1))" <&9 || : > .unpack-failed; } | { $unpack || : > .unpack-failed; } |
    tar --no-same-owner -xf -
status=$?
exec 9<&-
rm -f .unzstd
if [ -e .unpack-failed ]; then
    echo "$0: the archive is damaged (it does not decompress); the installer was not started. Download it again." >&2
    exit 1
fi
if [ "$status" != 0 ] || [ ! -f "$program" ] || [ ! -x "$program" ]; then
    echo "$0: could not unpack the installer into $dir; the file may be damaged (try $0 --check)" >&2
    exit 1
fi
chmod 700 .

# The installer downloads the full installer into the temporary folder and starts it from
# there; when the place used is not the one $TMPDIR names (or /tmp without it), it gets that one.
if [ "$place" != "${TMPDIR:-/tmp}" ]; then
    TMPDIR=$canon
    export TMPDIR
fi
# Qt plugins of another Qt must not be loaded into the bundled one.
unset QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH

# The installer keeps the caller's working directory: the full installer it starts inherits it
# and outlives this folder. It is started through /proc's link to this shell's working
# directory, the folder checked above, so no path leads to that folder again (without /proc,
# from inside it).
(
    umask "$caller_umask"
    if [ -x "/proc/$$/cwd/$program" ]; then
        cd -- "${caller_dir:-/}" 2>/dev/null || cd /
        exec "/proc/$$/cwd/$program" "$@"
    fi
    exec ./"$program" "$@"
) &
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
