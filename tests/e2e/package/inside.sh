#!/bin/sh
# Runs inside the stock root (see package_e2e.sh), as the first process of its own PID
# namespace: starts Xvfb, then does one job, leaving what it saw in /record.
#   run <program> <name> [VAR=value...]
#                  start the program (the .run, or an unpacked installer) from /opt/e2e with
#                  the desktop's environment and the settings given; its exit status, standard
#                  output and standard error go to /record/<name>.status, .out and .err; what is
#                  left in the temporary and runtime folders afterwards to /record/<name>.left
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
touch /record/x-ready

case $job in
run)
    shift 3
    cd /opt/e2e
    env "$@" "$target" >"/record/$name.out" 2>"/record/$name.err"
    echo $? >"/record/$name.status"
    ls -a /tmp /run/user/0 /root/.cache >"/record/$name.left" 2>&1
    ;;
ldd)
    dir=$(mktemp -d)
    skip=$(sed -n 's/^skip=//p' "$target" | head -n 1)
    unpack=$(sed -n 's/^unpack="\(.*\)"$/\1/p' "$target" | head -n 1)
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
