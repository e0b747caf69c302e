#!/usr/bin/env bash
# Mirrors benchmark: one payload (128 MiB of random bytes, cut in 4 MiB pieces) served by three
# nginx servers (Debian's nginx, each with its own config, prefix, pid file and access log, on
# its own loopback address and port, limit_rate per connection 4m, 2m and 1m), downloaded by
# `aria2c` given a Metalink v4 file (the three addresses, the piece hashes and the whole-file
# SHA-256) and by our verified download given the same addresses and pieces. Three scenarios:
#  clean     all three mirrors serve the payload;
#  stop-2m   the 2m mirror is killed when 30 % of the payload is on disk (the allocated bytes of
#            the copy, polled every 20 ms);
#  wrong-4m  the 4m mirror serves a copy with one byte flipped in one piece (same size and
#            time stamp, so the same validators, as a spoiled cache would serve it).
# Three rounds each (the order of the downloaders rotates), medians; per download: the wall
# seconds of the downloader's command, whether it completed and the copy's SHA-256 matched, the
# bytes each mirror sent (the body bytes of its access log; for a killed mirror also the bytes
# its open connections had delivered when it was killed, from `ss`), the bytes beyond the
# payload size (negative: it fetched less, and did not complete), whether the download went
# back to byte 0, and whether the fault reached it (the stop: the 2m mirror was serving it;
# the wrong byte: the 4m mirror sent that byte).
# aria2c runs twice: with our total connections, and at its own defaults.
# nginx's limit_rate lets every request send one second's worth at once (its budget counts
# whole seconds from the request's start, plus one), so a downloader that asks in shorter
# requests gets more than the nominal rate; both downloaders face the same servers.
# Usage: bench/download/mirrors.sh [build-dir]   (default: build). Reports, never fails.
# VANTORA_BENCH_ROUNDS (3), VANTORA_BENCH_MIB (128), VANTORA_BENCH_TIMEOUT (300 s per download),
# VANTORA_BENCH_CONNECTIONS (the build's default), VANTORA_BENCH_ORDER (the reply's order of the
# mirrors by rate, "2m 4m 1m") and VANTORA_BENCH_DIR change the run;
# VANTORA_BENCH_LOGS=<dir> keeps every download's access logs there.
set -euo pipefail
build=${1:-build}
worker_bin=$build/bench/download/bench_download_worker
[ -x "$worker_bin" ] || { echo "missing $worker_bin (build bench_download_worker)" >&2; exit 2; }
nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || { echo "$nginx_bin is needed (scripts/setup installs nginx-light)" >&2; exit 2; }
for tool in aria2c ss timeout python3 du; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-mirrors)
nginx_pids=()
watch_pid=
stop_mirrors() {
  local pid
  for pid in "${nginx_pids[@]}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  nginx_pids=()
}
cleanup() {
  if [ -n "$watch_pid" ]; then
    kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
  fi
  stop_mirrors
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/payload" "$work/out" "$work/runtime"
chmod 700 "$work/runtime"
# A download with a SHA-256 is written in the cache folder first: keep it beside the copies.
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache \
  XDG_STATE_HOME=$work/state

mib=${VANTORA_BENCH_MIB:-128}
size=$((mib * 1024 * 1024))
piece=$((4 * 1024 * 1024))
rounds=${VANTORA_BENCH_ROUNDS:-3}
limit=${VANTORA_BENCH_TIMEOUT:-300}
# Our total connections: the build's default unless the run names another number.
connections=${VANTORA_BENCH_CONNECTIONS:-}
if [ -z "$connections" ]; then
  connections=$(sed -n 's/^VANTORA_DOWNLOAD_CONNECTIONS:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
  connections=${connections:-4}
fi

head -c "$size" /dev/urandom > "$work/payload/good.bin"
# The reply's order: the first is its `url`, the others its mirrors (the Metalink file lists them
# with priorities in the same order). By default the first is the 2m mirror, not the fastest: a
# reply's order says nothing about which server is fastest from the user's network, and a
# downloader that stays on the first address should show it.
read -r -a rates <<<"${VANTORA_BENCH_ORDER:-2m 4m 1m}"
[ "$(printf '%s\n' "${rates[@]}" | sort | tr '\n' ' ')" = "1m 2m 4m " ] ||
  { echo "VANTORA_BENCH_ORDER must order 4m, 2m and 1m" >&2; exit 2; }
for i in 0 1 2; do
  case ${rates[$i]} in
    4m) fast=$i ;;
    2m) middle=$i ;;
    1m) slow=$i ;;
  esac
done
# Three loopback addresses, as three servers would have, so that a per-server connection limit
# counts each mirror on its own.
hosts=(127.0.0.2 127.0.0.3 127.0.0.4)
free_port() {  # <address>
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}
ports=()
urls=()
for i in 0 1 2; do
  ports+=("$(free_port "${hosts[$i]}")")
  urls+=("http://${hosts[$i]}:${ports[$i]}/Setup.run")
  mkdir "$work/m$i" "$work/m$i/root"
  ln "$work/payload/good.bin" "$work/m$i/root/Setup.run"
done

# The piece digests, the whole digest, the spoiled copy (one byte flipped in a middle piece, with
# the good copy's time stamp) and the Metalink file.
spoiled_piece=$(((size / piece) / 2 + 1))
[ "$spoiled_piece" -lt $(((size + piece - 1) / piece)) ] || spoiled_piece=0
spoiled_at=$((spoiled_piece * piece + 12345))
[ "$spoiled_at" -lt "$size" ] || spoiled_at=$((spoiled_piece * piece))
python3 - "$work" "$piece" "$spoiled_at" "${urls[@]}" <<'EOF_PY'
import hashlib, sys
work, piece, at = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
urls = sys.argv[4:]
data = bytearray(open(f"{work}/payload/good.bin", "rb").read())
digests = [hashlib.sha256(data[i:i + piece]).hexdigest() for i in range(0, len(data), piece)]
whole = hashlib.sha256(data).hexdigest()
open(f"{work}/payload/pieces.txt", "w").write("".join(d + "\n" for d in digests))
open(f"{work}/payload/sha256", "w").write(whole + "\n")
data[at] ^= 0xFF
open(f"{work}/payload/spoiled.bin", "wb").write(data)
hashes = "".join(f"        <hash>{d}</hash>\n" for d in digests)
sources = "".join(f'    <url priority="{n + 1}">{u}</url>\n' for n, u in enumerate(urls))
open(f"{work}/payload/Setup.meta4", "w").write(f"""<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="Setup.run">
    <size>{len(data)}</size>
    <hash type="sha-256">{whole}</hash>
    <pieces length="{piece}" type="sha-256">
{hashes}    </pieces>
{sources}  </file>
</metalink>
""")
EOF_PY
touch -r "$work/payload/good.bin" "$work/payload/spoiled.bin"
digest=$(cat "$work/payload/sha256")

# One nginx per mirror: its own prefix, config, pid file and access log with the body bytes sent
# and the range asked; a fresh log for every download.
start_mirrors() {
  local i
  for i in 0 1 2; do
    local dir=$work/m$i
    rm -f "$dir/access.log" "$dir/error.log" "$dir/killed"
    bench_nginx_head "$dir" > "$dir/nginx.conf"
    cat >> "$dir/nginx.conf" <<EOF
  log_format bench '\$msec \$status \$body_bytes_sent "\$http_range" \$request_time';
  access_log $dir/access.log bench;
  sendfile on;
  server { listen ${hosts[$i]}:${ports[$i]}; root $dir/root; limit_rate ${rates[$i]}; }
}
EOF
    "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
    nginx_pids[$i]=$!
  done
  for i in 0 1 2; do
    local n
    for n in $(seq 200); do
      [ -n "$(ss -Htln "sport = :${ports[$i]}")" ] && break
      [ "$n" -lt 200 ] || { echo "nginx for mirror $i did not start: $(cat "$work/m$i/error.log")" >&2; exit 1; }
      sleep 0.02
    done
  done
}

# Kills the 2m mirror once 30 % of the payload is on disk (allocated bytes: both downloaders
# write in place without allocating ahead), first noting what its open connections delivered.
watch_and_stop() {  # <nginx pid>
  local at=$((size * 3 / 10)) have
  while :; do
    have=$(du -sB1 "$work/out" "$work/cache" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }' || true)
    if [ "$have" -ge "$at" ]; then
      { ss -Htin "sport = :${ports[$middle]}" | grep -o 'bytes_acked:[0-9]*' | cut -d: -f2 |
        awk '{ s += $1 } END { print s + 0 }' || true; } > "$work/m$middle/killed"
      kill "$1" 2>/dev/null || true
      return 0
    fi
    sleep 0.02
  done
}

now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Body bytes mirror <i> sent: its access log, plus what its open connections had delivered when
# it was killed.
sent() {
  local logged=0 killed=0
  [ -f "$work/m$1/access.log" ] && logged=$(awk '{ s += $3 } END { print s + 0 }' "$work/m$1/access.log")
  [ -f "$work/m$1/killed" ] && killed=$(cat "$work/m$1/killed")
  echo $((logged + killed))
}
# Whether the download went back to byte 0: a request for bytes of the first piece that started
# after an earlier request had delivered the whole first piece (a short probe from byte 0 that
# was cut early does not count; the spoiled piece is not the first, so nothing else asks for
# the first piece again).
restarted_from_0() {
  cat "$work"/m?/access.log 2>/dev/null | awk -v p="$piece" '{
    from = 0
    if (match($4, /bytes=[0-9]+-/)) from = substr($4, RSTART + 6, RLENGTH - 7) + 0
    else if ($4 ~ /bytes=-/) next
    if (from >= p || $3 == 0) next
    n++; begin[n] = $1 - $5; end[n] = $1; whole[n] = (from == 0 && $3 >= p)
  } END {
    first = -1
    for (i = 1; i <= n; i++) if (whole[i] && (first < 0 || end[i] < first)) first = end[i]
    again = 0
    for (i = 1; i <= n; i++) if (first >= 0 && begin[i] >= first) again = 1
    print again ? "yes" : "no"
  }'
}

# Whether the 4m mirror sent the flipped byte: one of its answers covered that offset.
spoiled_served() {
  awk -v at="$spoiled_at" '{
    from = 0
    if (match($4, /bytes=[0-9]+-/)) from = substr($4, RSTART + 6, RLENGTH - 7) + 0
    else if ($4 ~ /bytes=-/) next
    if (from <= at && at < from + $3) hit = 1
  } END { print hit ? "yes" : "no" }' "$work/m$fast/access.log" 2>/dev/null || echo no
}

aria_fair=(-s"$connections" -x"$connections" -k4M)
aria_housekeeping=(-q --file-allocation=none --allow-overwrite=true --auto-file-renaming=false)
# run <who> <scenario>: one download; sets r_seconds r_ok r_bytes (per mirror) r_extra r_restart.
run() {
  local who=$1 scenario=$2 t rc copy
  rm -rf "$work/out" "$work/cache"
  mkdir "$work/out" "$work/cache"
  local spoil=$work/payload/good.bin
  [ "$scenario" = wrong-4m ] && spoil=$work/payload/spoiled.bin
  ln -f "$spoil" "$work/m$fast/root/Setup.run"
  start_mirrors
  if [ "$scenario" = stop-2m ]; then
    watch_and_stop "${nginx_pids[$middle]}" &
    watch_pid=$!
  fi
  t=$(now)
  set +e
  case $who in
    ours)
      copy=$work/out/Setup.run
      local mirror_args=()
      for url in "${urls[@]:1}"; do mirror_args+=(--mirror "$url"); done
      timeout "$limit" "$worker_bin" "${mirror_args[@]}" --pieces "$piece" "$work/payload/pieces.txt" \
        "${urls[0]}" "$copy" "$size" "$digest" > "$work/ours.out" 2>&1
      rc=$? ;;
    aria2c)
      copy=$work/out/Setup.run
      timeout "$limit" aria2c "${aria_housekeeping[@]}" "${aria_fair[@]}" -d "$work/out" \
        -M "$work/payload/Setup.meta4" > "$work/aria.out" 2>&1
      rc=$? ;;
    aria2c-defaults)
      copy=$work/out/Setup.run
      timeout "$limit" aria2c "${aria_housekeeping[@]}" -d "$work/out" \
        -M "$work/payload/Setup.meta4" > "$work/aria.out" 2>&1
      rc=$? ;;
  esac
  set -e
  r_seconds=$(since "$t")
  if [ -n "$watch_pid" ]; then
    kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    watch_pid=
  fi
  stop_mirrors
  if [ -n "${VANTORA_BENCH_LOGS:-}" ]; then
    mkdir -p "$VANTORA_BENCH_LOGS"
    for i in 0 1 2; do
      {
        cat "$work/m$i/access.log" 2>/dev/null || true
        [ -f "$work/m$i/killed" ] && echo "killed; its open connections had delivered $(cat "$work/m$i/killed") bytes"
      } > "$VANTORA_BENCH_LOGS/$scenario-$round-$who-${rates[$i]}.log"
    done
  fi
  r_ok=no
  if [ "$rc" -eq 0 ] && [ -f "$copy" ]; then
    if [ "$(python3 -c 'import hashlib,sys; print(hashlib.file_digest(open(sys.argv[1],"rb"),"sha256").hexdigest())' "$copy" 2>/dev/null ||
            sha256sum < "$copy" | cut -d' ' -f1)" = "$digest" ]; then
      r_ok=yes
    else
      r_ok=bad-sha
    fi
  elif [ "$rc" -eq 124 ]; then
    r_ok=timeout
  else
    r_ok="exit-$rc"
  fi
  r_bytes=("$(sent "$fast")" "$(sent "$middle")" "$(sent "$slow")")
  r_extra=$((r_bytes[0] + r_bytes[1] + r_bytes[2] - size))
  r_restart=$(restarted_from_0)
  r_hit=-
  case $scenario in
    stop-2m) r_hit=no; [ "$(cat "$work/m$middle/killed" 2>/dev/null || echo 0)" -gt 0 ] && r_hit=yes ;;
    wrong-4m) r_hit=$(spoiled_served) ;;
  esac
  return 0
}

mibs() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "mirrors benchmark: ${mib} MiB in $((piece / 1048576)) MiB pieces, $(nproc) cores, load $(load); work in $(dirname "$work")"
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///'), $(aria2c --version | head -1)"
echo "mirrors in the reply's order (limit_rate per connection): ${rates[0]} ${urls[0]}, ${rates[1]} ${urls[1]}, ${rates[2]} ${urls[2]}"
echo "ours:   $worker_bin --mirror <${rates[1]}> --mirror <${rates[2]}> --pieces $piece <hashes> <${rates[0]}> <file> <size> <sha256>; $connections connections in total (the build's default)"
echo "aria2c: aria2c ${aria_housekeeping[*]} ${aria_fair[*]} -d <dir> -M Setup.meta4  (the same total connections; -k = the piece length)"
echo "aria2c-defaults: aria2c ${aria_housekeeping[*]} -d <dir> -M Setup.meta4  (its defaults: -s5 -x1 -k20M, at most one connection per mirror)"
echo "note: nginx's limit_rate sends one second's worth at the start of every request, so shorter requests beat the nominal rate"
echo "spoiled piece (wrong-4m): piece $spoiled_piece of $(((size + piece - 1) / piece)), byte $spoiled_at; the 30 % watch (stop-2m) reads the copy's allocated bytes"
echo "fault_hit: stop-2m, the 2m mirror was serving the download when killed; wrong-4m, the 4m mirror sent the flipped byte"
echo "source: $(git -C "$(dirname "$0")" log -1 --format='%h %s' 2>/dev/null || echo unknown)"

who_all=(ours aria2c aria2c-defaults)
allowed=$((piece + connections * 1024 * 1024))
declare -A secs oks extras restarts hits
for scenario in clean stop-2m wrong-4m; do
  echo
  echo "== $scenario (load $(load)) =="
  printf '%-6s %-16s %9s %-9s %10s %10s %10s %10s %-8s %-9s\n' round who seconds complete 4m_MiB 2m_MiB 1m_MiB extra_MiB restart0 fault_hit
  for round in $(seq "$rounds"); do
    for turn in 0 1 2; do
      who=${who_all[$(((round + turn) % 3))]}
      run "$who" "$scenario"
      printf '%-6s %-16s %9s %-9s %10s %10s %10s %10s %-8s %-9s\n' "$round" "$who" "$r_seconds" "$r_ok" \
        "$(mibs "${r_bytes[0]}")" "$(mibs "${r_bytes[1]}")" "$(mibs "${r_bytes[2]}")" "$(mibs "$r_extra")" "$r_restart" "$r_hit"
      secs[$scenario,$who]+=" $r_seconds"
      oks[$scenario,$who]+=" $r_ok"
      extras[$scenario,$who]+=" $r_extra"
      restarts[$scenario,$who]+=" $r_restart"
      hits[$scenario,$who]+=" $r_hit"
      # Why ours failed, in its own words.
      if [ "$who" = ours ] && [ "$r_ok" != yes ]; then
        grep -m1 'download failed' "$work/ours.out" | sed 's/^/       ours: /' || true
      fi
    done
  done
  for who in "${who_all[@]}"; do
    done_n=$(tr ' ' '\n' <<<"${oks[$scenario,$who]}" | grep -c '^yes$' || true)
    restart_n=$(tr ' ' '\n' <<<"${restarts[$scenario,$who]}" | grep -c '^yes$' || true)
    hit_n=$(tr ' ' '\n' <<<"${hits[$scenario,$who]}" | grep -c '^yes$' || true)
    printf 'median %-16s %9s  complete+sha256 %s/%s  extra %s MiB  restart from 0 in %s/%s  fault hit %s/%s\n' "$who" \
      "$(median ${secs[$scenario,$who]})" "$done_n" "$rounds" "$(mibs "$(median ${extras[$scenario,$who]})")" \
      "$restart_n" "$rounds" "$hit_n" "$rounds"
  done
  m_ours=$(median ${secs[$scenario,ours]})
  m_aria=$(median ${secs[$scenario,aria2c]})
  m_def=$(median ${secs[$scenario,aria2c-defaults]})
  awk -v o="$m_ours" -v a="$m_aria" -v d="$m_def" 'BEGIN {
    printf "ours / aria2c: %.2f   ours / aria2c-defaults: %.2f\n", o / a, o / d }'
done

# Targets: reported, never a failing exit.
verdict() { [ "$1" = 1 ] && echo met || echo "not met"; }
count() { tr ' ' '\n' <<<"$1" | grep -c "^$2\$" || true; }
all_ok() { [ "$(count "${oks[$1,ours]}" yes)" -eq "$rounds" ] && echo yes || echo no; }
echo
echo "== targets (ours) =="
for scenario in clean stop-2m; do
  ratio=$(awk -v o="$(median ${secs[$scenario,ours]})" -v a="$(median ${secs[$scenario,aria2c]})" 'BEGIN { printf "%.2f", o / a }')
  good=$(awk -v r="$ratio" -v c="$(all_ok "$scenario")" 'BEGIN { print (r <= 1.0 && c == "yes") ? 1 : 0 }')
  hit=
  [ "$scenario" = stop-2m ] && hit=", the stop hit ours in $(count "${hits[$scenario,ours]}" yes)/$rounds rounds"
  printf '%-9s ours <= 1.0x aria2c: %sx, complete+sha256 in every round: %s%s: %s\n' "$scenario" "$ratio" \
    "$(all_ok "$scenario")" "$hit" "$(verdict "$good")"
done
worst_extra=$(tr ' ' '\n' <<<"${extras[wrong-4m,ours]}" | grep -v '^$' | sort -g | tail -1)
restarts_n=$(count "${restarts[wrong-4m,ours]}" yes)
hits_n=$(count "${hits[wrong-4m,ours]}" yes)
good=$([ "$worst_extra" -le "$allowed" ] && [ "$restarts_n" = 0 ] && [ "$(all_ok wrong-4m)" = yes ] && echo 1 || echo 0)
result=$(verdict "$good")
# A download that never asked the spoiled mirror for the flipped byte proves nothing here.
[ "$hits_n" = 0 ] && result="not exercised (ours never fetched the flipped byte)"
printf 'wrong-4m  extra <= one piece + 1 MiB per connection = %s MiB: at most %s MiB, restart from 0 in %s/%s rounds, complete+sha256 in every round: %s, flipped byte fetched in %s/%s rounds: %s\n' \
  "$(mibs "$allowed")" "$(mibs "$worst_extra")" "$restarts_n" "$rounds" "$(all_ok wrong-4m)" "$hits_n" "$rounds" "$result"
