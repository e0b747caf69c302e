#!/bin/sh
# Runs inside the stock root (see package_e2e.sh), as the first process of its own PID
# namespace: starts Xvfb, then does one job, leaving what it saw in /record.
#   run <program> <name> [VAR=value...]
#                  start the program (the .run, or an unpacked installer) from /opt/e2e with
#                  the desktop's environment and the settings given, under umask 027 (what the
#                  payload must see again); its exit status, standard output and standard error
#                  go to /record/<name>.status, .out and .err; what is left in the temporary,
#                  runtime and cache folders afterwards to /record/<name>.left. AS_USER=<uid>
#                  first runs it as that user (HOME /home/user, runtime folder /run/user/<uid>).
#   wayland <program> <name> [VAR=value...]
#                  the same on a headless weston of its own (no DISPLAY), logging the client's
#                  Wayland requests (WAYLAND_DEBUG) with its standard error
#   steps <program>
#                  start the program once for every name the host writes into /record/step
#                  (each in the background, recorded as run does), until /record/done
#   ldd <.run>     unpack the .run as its header does and list, with the root's own loader,
#                  every library any of its binaries cannot find (/record/ldd.missing)
# It keeps the X server up until the host writes /record/done.
set -u
job=$1 target=$2 name=${3:-run}

# -noreset: the host polls for windows with short-lived clients, and a server that resets
# whenever its last client leaves refuses a program connecting meanwhile.
Xvfb :42 -screen 0 1280x1024x24 -nolisten tcp -noreset >/record/xvfb.log 2>&1 &
for _ in $(seq 1 200); do
    [ -S /tmp/.X11-unix/X42 ] && break
    sleep 0.05
done

# start <name> [VAR=value...]: runs $target as run describes.
start() {
    name=$1
    shift
    user=
    case ${1:-} in AS_USER=*) user=${1#AS_USER=}; shift ;; esac
    (
        cd /opt/e2e
        umask 027
        if [ -n "$user" ]; then
            env HOME=/home/user XDG_RUNTIME_DIR="/run/user/$user" "$@" \
                setpriv --reuid="$user" --regid="$user" --clear-groups "$target"
        else
            env "$@" "$target"
        fi >"/record/$name.out" 2>"/record/$name.err"
        echo $? >"/record/$name.status"
        ls -a /tmp /run/user/* /root/.cache /home/user/.cache /opt/e2e/keep >"/record/$name.left" 2>&1
    )
}

case $job in
run)
    touch /record/x-ready
    shift 3
    start "$name" "$@"
    ;;
wayland)
    shift 3
    mkdir -p -m 700 /run/user/0/weston
    XDG_RUNTIME_DIR=/run/user/0/weston weston --backend=headless --renderer=pixman \
        --socket=wayland-e2e >/record/weston.log 2>&1 &
    for _ in $(seq 1 200); do
        [ -S /run/user/0/weston/wayland-e2e ] && break
        sleep 0.05
    done
    touch /record/x-ready
    start "$name" -u DISPLAY XDG_RUNTIME_DIR=/run/user/0/weston WAYLAND_DISPLAY=wayland-e2e \
        XDG_SESSION_TYPE=wayland WAYLAND_DEBUG=client "$@"
    ;;
steps)
    touch /record/x-ready
    while [ ! -e /record/done ]; do
        if [ -s /record/step ]; then
            read -r step <"/record/step"
            rm -f /record/step
            # shellcheck disable=SC2086
            start $step &
        fi
        sleep 0.05
    done
    ;;
ldd)
    touch /record/x-ready
    dir=$(mktemp -d)
    skip=$(sed -n 's/^skip=//p' "$target" | head -n 1)
    unpack=$(sed -n 's/^unpack="\(.*\)"$/\1/p' "$target" | head -n 1)
    # The root has no zstd: the .run's own decompressor, as its header writes it.
    awk "/^decompressor='/ {on = 1; sub(/^decompressor='/, \"\")}
         on {if (sub(/'\$/, \"\")) {print; exit} print}" "$target" >/tmp/decompressor.b64
    if [ -s /tmp/decompressor.b64 ]; then
        base64 -d </tmp/decompressor.b64 | gzip -dc >/tmp/unzstd && chmod 700 /tmp/unzstd
        unpack=/tmp/unzstd
    fi
    tail -n +"$((skip + 1))" "$target" | $unpack | tar -xf - -C "$dir"
    find "$dir" -type f \( -name '*.so*' -o -perm -u+x \) | while read -r elf; do
        ldd "$elf" 2>&1 | grep 'not found' | sed "s|^|${elf#$dir/}: |"
    done >/record/ldd.missing
    find "$dir" -type f | wc -l >/record/ldd.files
    rm -rf "$dir"
    ;;
esac
touch /record/finished
while [ ! -e /record/done ]; do sleep 0.1; done
