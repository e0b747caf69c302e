#!/usr/bin/env bash
# Segmented-download benchmark against nginx (Debian's nginx-light, started here with a config of
# its own, as the calling user, on loopback):
#  1. a link that limits each connection (limit_rate, default 2m = 2 MiB/s) serving 64 MiB:
#     `curl -o F && sha256sum F`, `aria2c -x4 -s4 -k1M` then `sha256sum`, `axel -n4` then
#     `sha256sum`, our verified download with the built-in connections, and the same with one
#     connection; wall time of each whole command (ours: the worker alone, which verifies by
#     itself; the script's check of its copy is not timed), three rounds, medians and ratios;
#  2. the same server without a limit serving 1 GiB: our verified download with the built-in
#     connections beside one connection, in MiB/s;
#  3. the peak resident memory of the worker process for 1 GiB with 8 connections, against its
#     idle figure.
# Usage: bench/download/segmented.sh [build-dir]   (default: build). Reports, never fails.
# VANTORA_BENCH_ROUNDS (3), VANTORA_BENCH_RATE (2m) and VANTORA_BENCH_DIR change the run.
set -euo pipefail
build=${1:-build}
worker_bin=$build/bench/download/bench_download_worker
[ -x "$worker_bin" ] || { echo "missing $worker_bin (build bench_download_worker)" >&2; exit 2; }
for tool in nginx aria2c axel curl sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-segmented)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/serve" "$work/out" "$work/runtime" "$work/nginx"
chmod 700 "$work/runtime"
# A download with a SHA-256 is written in the cache folder first: keep it beside the copies.
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache

head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/serve/p64.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/serve/p1024.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
limited=$(free_port)
open=$(free_port)
rate=${VANTORA_BENCH_RATE:-2m}
# One process, no user switch, everything under the work folder.
bench_nginx_head "$work/nginx" > "$work/nginx/nginx.conf"
cat >> "$work/nginx/nginx.conf" <<EOF
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$limited; root $work/serve; limit_rate $rate; }
  server { listen 127.0.0.1:$open; root $work/serve; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$open/p64.bin" -r 0-0 && break
  sleep 0.05
done

now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# ours <url> <size> <digest> [connections]: runs the worker, checks the copy, prints its line.
# ours_seconds is the worker's wall time alone: the worker verifies the digest itself, so this
# script's own check of the copy (sha256sum runs at a fifth of OpenSSL's speed here) is not
# charged to it.
ours_seconds=
ours() {
  local out t
  t=$(now)
  out=$(VANTORA_BENCH_CONNECTIONS=${4:-} "$worker_bin" "$1" "$work/out/Setup.run" "$2" "$3" 2>&1) \
    || { echo "worker failed: $out" >&2; exit 1; }
  ours_seconds=$(since "$t")
  [ "$(sha256sum < "$work/out/Setup.run" | cut -d' ' -f1)" = "$3" ] || { echo "worker copy differs" >&2; exit 1; }
  echo "$out" | grep '^outcome='
}

rounds=${VANTORA_BENCH_ROUNDS:-3}
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(aria2c --version | head -1), $(axel --version | head -1)"
echo "payloads in $(dirname "$work"); $(nproc) cores, load $(load)"

echo "== limited link: limit_rate $rate per connection, 64 MiB; wall seconds per command (load $(load)) =="
url="http://127.0.0.1:$limited/p64.bin"
bytes=$((64 * 1024 * 1024))
digest=$(sha256sum "$work/serve/p64.bin" | cut -d' ' -f1)
printf '%-6s %10s %10s %10s %10s %10s\n' round curl+sum aria2c+sum axel+sum ours ours_1conn
t_curl=""; t_aria=""; t_axel=""; t_ours=""; t_one=""
for round in $(seq "$rounds"); do
  # The order rotates each round, so none of them always runs first.
  for turn in 0 1 2 3 4; do
    rm -rf "$work/out/"* "$work/out/".[!.]* 2>/dev/null || true
    case $(((round + turn) % 5)) in
      0) t=$(now); curl -s -o "$work/out/F" "$url" && sha256sum "$work/out/F" > /dev/null; c=$(since "$t") ;;
      1) t=$(now)
         aria2c -q -x4 -s4 -k1M --allow-overwrite=true --auto-file-renaming=false \
           --file-allocation=none -d "$work/out" -o F "$url" && sha256sum "$work/out/F" > /dev/null
         a=$(since "$t") ;;
      2) t=$(now); axel -q -n4 -o "$work/out/F" "$url" > /dev/null && sha256sum "$work/out/F" > /dev/null
         x=$(since "$t") ;;
      3) ours "$url" "$bytes" "$digest" > /dev/null; o=$ours_seconds ;;
      4) ours "$url" "$bytes" "$digest" 1 > /dev/null; s=$ours_seconds ;;
    esac
  done
  printf '%-6s %10s %10s %10s %10s %10s\n' "$round" "$c" "$a" "$x" "$o" "$s"
  t_curl+=" $c"; t_aria+=" $a"; t_axel+=" $x"; t_ours+=" $o"; t_one+=" $s"
done
m_curl=$(median $t_curl); m_aria=$(median $t_aria); m_axel=$(median $t_axel)
m_ours=$(median $t_ours); m_one=$(median $t_one)
printf '%-6s %10s %10s %10s %10s %10s\n' median "$m_curl" "$m_aria" "$m_axel" "$m_ours" "$m_one"
awk -v o="$m_ours" -v a="$m_aria" -v x="$m_axel" -v c="$m_curl" -v s="$m_one" 'BEGIN {
  printf "ours / aria2c -x4: %.2f (target <= 1.0)   ours / axel -n4: %.2f   ours / curl: %.2f\n", o / a, o / x, o / c
  printf "ours / ours with one connection: %.2f (target <= 0.3)\n", o / s }'

echo "== unlimited link: 1 GiB; MiB/s (load $(load)) =="
url="http://127.0.0.1:$open/p1024.bin"
bytes=$((1024 * 1024 * 1024))
digest=$(sha256sum "$work/serve/p1024.bin" | cut -d' ' -f1)
printf '%-6s %12s %12s\n' round ours ours_1conn
r_ours=""; r_one=""
for round in $(seq "$rounds"); do
  rm -f "$work/out/Setup.run"
  ours "$url" "$bytes" "$digest" > /dev/null; o=$ours_seconds
  rm -f "$work/out/Setup.run"
  ours "$url" "$bytes" "$digest" 1 > /dev/null; s=$ours_seconds
  o=$(awk -v t="$o" 'BEGIN { printf "%.1f", 1024 / t }'); s=$(awk -v t="$s" 'BEGIN { printf "%.1f", 1024 / t }')
  printf '%-6s %12s %12s\n' "$round" "$o" "$s"
  r_ours+=" $o"; r_one+=" $s"
done
m_o=$(median $r_ours); m_s=$(median $r_one)
printf '%-6s %12s %12s\n' median "$m_o" "$m_s"
awk -v o="$m_o" -v s="$m_s" 'BEGIN { printf "ours / one connection (speed): %.2f (target >= 0.95)\n", o / s }'

echo "== peak memory: 1 GiB with 8 connections (worker process; load $(load)) =="
rm -f "$work/out/Setup.run"
line=$(ours "$url" "$bytes" "$digest" 8)
idle=$(sed -n 's/.*idle_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
peak=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
awk -v i="$idle" -v p="$peak" 'BEGIN { printf "idle %.1f MiB, peak %.1f MiB, growth %.1f MiB (target <= 32)\n", i / 1024, p / 1024, (p - i) / 1024 }'
