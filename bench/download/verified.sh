#!/usr/bin/env bash
# Verified-download benchmark, both checks in one run:
#  1. a download with its size and SHA-256 known (the worker hashes while it writes) of 256 MiB
#     and 1 GiB from a loopback static server, beside `curl -o F URL && sha256sum F` and beside
#     plain `curl -o F URL`; wall time of each whole command;
#  2. a 256 MiB download from vantora-devservice in flaky mode, cut every 32 MiB (and telling
#     the client "Retry-After: 0"), by the worker (resuming with Range/If-Range) beside a shell
#     loop of `curl -C - -o F URL` until it exits 0; wall time and the bytes the server sent.
# Usage: bench/download/verified.sh [build-dir]   (default: build). Reports, never fails.
set -euo pipefail
build=${1:-build}
server_bin=$build/bench/download/bench_static_server
worker_bin=$build/bench/download/bench_download_worker
service_bin=$build/tools/devservice/vantora-devservice
for b in "$server_bin" "$worker_bin" "$service_bin"; do
  [ -x "$b" ] || { echo "missing $b (build bench_download_worker, bench_static_server, vantora-devservice)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-bench)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/serve" "$work/out" "$work/runtime"
chmod 700 "$work/runtime"
# A download with a SHA-256 is written in the cache folder first: keep it beside the copies.
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache

head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/serve/p256.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/serve/p1024.bin"

wait_port() {  # <file with "listening on 127.0.0.1:PORT">
  for _ in $(seq 200); do
    grep -q '^listening on' "$1" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1"
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

"$server_bin" "$work/serve" > "$work/server.out" &
pids+=($!)
port=$(wait_port "$work/server.out")
[ -n "$port" ] || { echo "static server did not start" >&2; exit 1; }

rounds=${VANTORA_BENCH_ROUNDS:-3}
echo "payloads and copies in $(dirname "$work"); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== verified download: wall seconds per command =="
printf '%-6s %-6s %12s %12s %12s %12s %12s\n' size round curl+sha256sum curl_-o worker_verified vs_curl+sum vs_curl
for size in 256 1024; do
  url="http://127.0.0.1:$port/p$size.bin"
  bytes=$((size * 1024 * 1024))
  digest=$(sha256sum "$work/serve/p$size.bin" | cut -d' ' -f1)
  sum_a=0; sum_b=0; sum_w=0
  for round in $(seq "$rounds"); do
    # The order rotates each round, so none of the three always runs first.
    for turn in 0 1 2; do
      case $(((round + turn) % 3)) in
        0) t=$(now); curl -s -o "$work/out/F" "$url" && sha256sum "$work/out/F" > /dev/null; a=$(since "$t") ;;
        1) t=$(now); curl -s -o "$work/out/F" "$url"; b=$(since "$t") ;;
        2) t=$(now); "$worker_bin" "$url" "$work/out/Setup.run" "$bytes" "$digest" > "$work/worker.out" 2>&1 \
             || { echo "worker failed: $(cat "$work/worker.out")" >&2; exit 1; }
           w=$(since "$t")
           cmp -s "$work/out/Setup.run" "$work/serve/p$size.bin" || { echo "worker copy differs" >&2; exit 1; } ;;
      esac
      rm -f "$work/out/"*
    done
    printf '%-6s %-6s %12s %12s %12s %12.2f %12.2f\n' "${size}M" "$round" "$a" "$b" "$w" \
      "$(awk -v a="$a" -v w="$w" 'BEGIN { print a / w }')" "$(awk -v b="$b" -v w="$w" 'BEGIN { print b / w }')"
    sum_a=$(awk -v s="$sum_a" -v x="$a" 'BEGIN { print s + x }')
    sum_b=$(awk -v s="$sum_b" -v x="$b" 'BEGIN { print s + x }')
    sum_w=$(awk -v s="$sum_w" -v x="$w" 'BEGIN { print s + x }')
  done
  awk -v s="${size}M" -v a="$sum_a" -v b="$sum_b" -v w="$sum_w" -v n="$rounds" 'BEGIN {
    printf "%-6s all    %12.3f %12.3f %12.3f %12.2f %12.2f  (speed ratio: worker over the other; >1 is faster)\n",
      s, a / n, b / n, w / n, a / w, b / w }'
done

echo "== 256 MiB cut every 32 MiB: resume by the worker vs a curl -C - loop =="
"$service_bin" --port 0 --payload "$work/serve/p256.bin" --download-mode flaky \
  --drop-every $((32 * 1024 * 1024)) --retry-after 0 > "$work/service.out" 2> "$work/service.log" &
pids+=($!)
sport=$(wait_port "$work/service.out")
[ -n "$sport" ] || { echo "devservice did not start" >&2; exit 1; }
url="http://127.0.0.1:$sport/download/p256.bin"
digest=$(sha256sum "$work/serve/p256.bin" | cut -d' ' -f1)
served() {  # bytes the service sent since line $1 of its log
  tail -n +"$1" "$work/service.log" | sed -n 's/.*answer from byte [0-9]* \(cut\|complete\) after \([0-9]*\) bytes.*/\2/p' |
    awk '{ s += $1 } END { print s + 0 }'
}
printf '%-6s %-14s %10s %10s %14s\n' round who seconds requests bytes_served
for round in $(seq "$rounds"); do
  start=$(($(wc -l < "$work/service.log") + 1))
  t=$(now)
  "$worker_bin" "$url" "$work/out/Setup.run" $((256 * 1024 * 1024)) "$digest" 16 > "$work/worker.out" 2>&1 \
    || { echo "worker failed: $(cat "$work/worker.out")" >&2; exit 1; }
  w=$(since "$t")
  cmp -s "$work/out/Setup.run" "$work/serve/p256.bin" || { echo "worker copy differs" >&2; exit 1; }
  rm -f "$work/out/"*
  printf '%-6s %-14s %10s %10s %14s\n' "$round" worker "$w" \
    "$(tail -n +"$start" "$work/service.log" | grep -c 'GET /download/')" "$(served "$start")"

  start=$(($(wc -l < "$work/service.log") + 1))
  t=$(now)
  until curl -s -C - -o "$work/out/F" "$url"; do :; done
  c=$(since "$t")
  cmp -s "$work/out/F" "$work/serve/p256.bin" || { echo "curl copy differs" >&2; exit 1; }
  rm -f "$work/out/"*
  printf '%-6s %-14s %10s %10s %14s\n' "$round" "curl -C - loop" "$c" \
    "$(tail -n +"$start" "$work/service.log" | grep -c 'GET /download/')" "$(served "$start")"
done
