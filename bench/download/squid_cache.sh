#!/usr/bin/env bash
# A download through squid as an office's caching proxy (Debian's squid, started here with a
# config, cache folder and port of its own on loopback, ended by its pid), in front of nginx
# serving 64 MiB on loopback: for each round a fresh, empty cache, then two installations of the
# same payload through it. Reports the wall time of each installation (the worker alone, which
# verifies the digest itself) and the bytes the origin sent for both, medians over the rounds.
# With VANTORA_BENCH_BASELINE naming another build's bench_download_worker (an earlier
# revision's), the same rounds run with it too, so that the first installation can be compared.
# squid's own defaults hold except where a 64 MiB installer needs room: a cache folder and
# maximum_object_size (squid keeps nothing above 4 MB by default).
# Usage: bench/download/squid_cache.sh [build-dir]   (default: build). Reports, never fails.
# VANTORA_BENCH_ROUNDS (3), VANTORA_BENCH_MIB (64) and VANTORA_BENCH_DIR change the run;
# VANTORA_BENCH_RATE (none) limits each of the origin's connections (nginx's limit_rate, e.g. 8m),
# a link where several connections win and one alone cannot; VANTORA_BENCH_NO_STORE=1 tells
# squid to keep nothing (`cache deny all`), which shows what filling its cache costs.
set -euo pipefail
build=${1:-build}
worker_bin=$build/bench/download/bench_download_worker
[ -x "$worker_bin" ] || { echo "missing $worker_bin (build bench_download_worker)" >&2; exit 2; }
baseline=${VANTORA_BENCH_BASELINE:-}
for tool in nginx squid curl sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-squid)
nginx_pid=
squid_pid=
stop_squid() {
  if [ -n "$squid_pid" ]; then
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
    squid_pid=
  fi
}
cleanup() {
  stop_squid
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir "$work/serve" "$work/out" "$work/runtime" "$work/nginx"
chmod 700 "$work/runtime"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

mib=${VANTORA_BENCH_MIB:-64}
bytes=$((mib * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/serve/payload.bin"
digest=$(sha256sum "$work/serve/payload.bin" | cut -d' ' -f1)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
origin=$(free_port)
limit=
[ -z "${VANTORA_BENCH_RATE:-}" ] || limit="limit_rate $VANTORA_BENCH_RATE;"
bench_nginx_head "$work/nginx" > "$work/nginx/nginx.conf"
cat >> "$work/nginx/nginx.conf" <<EOF_CONF
  log_format sent '\$request_method \$status \$body_bytes_sent "\$http_range"';
  access_log $work/nginx/access.log sent;
  sendfile on;
  server { listen 127.0.0.1:$origin; root $work/serve; $limit }
}
EOF_CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$origin/payload.bin" -r 0-0 && break
  sleep 0.05
done

# start_squid <dir>: a fresh squid with an empty cache in <dir>; sets squid_pid and squid_port.
squid_port=
start_squid() {
  local dir=$1
  mkdir -p "$dir/cache"
  squid_port=$(free_port)
  cat > "$dir/squid.conf" <<EOF_SQUID
http_port 127.0.0.1:$squid_port
pid_filename $dir/squid.pid
cache_dir ufs $dir/cache $((2 * mib + 64)) 16 256
maximum_object_size $((2 * mib)) MB
cache_log $dir/cache.log
access_log stdio:$dir/access.log squid
cache_store_log none
coredump_dir $dir/cache
acl self src 127.0.0.1/32
http_access allow self
http_access deny all
shutdown_lifetime 0 seconds
EOF_SQUID
  [ "${VANTORA_BENCH_NO_STORE:-0}" = 0 ] || echo "cache deny all" >> "$dir/squid.conf"
  if [ "$(id -u)" -eq 0 ]; then
    echo "cache_effective_user proxy" >> "$dir/squid.conf"
    chown -R proxy:proxy "$dir"
  fi
  squid -z -N -f "$dir/squid.conf" > "$dir/prepare.log" 2>&1
  squid -N -f "$dir/squid.conf" > "$dir/squid.out" 2>&1 &
  squid_pid=$!
  for _ in $(seq 250); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $squid_port), 0.2)" 2>/dev/null && return
    sleep 0.02
  done
  echo "squid did not start" >&2; cat "$dir/cache.log" >&2; exit 1
}

now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# origin_bytes <lines>: the body bytes nginx sent after the log's first <lines> lines.
origin_bytes() { tail -n +$(($1 + 1)) "$work/nginx/access.log" | awk '{ s += $3 } END { print s + 0 }'; }

# install <worker>: one installation through the running squid; prints its wall seconds.
install() {
  local t out
  rm -rf "$work/out/"* "$work/cache"
  t=$(now)
  out=$(http_proxy="http://127.0.0.1:$squid_port" "$1" "http://127.0.0.1:$origin/payload.bin" \
        "$work/out/Setup.run" "$bytes" "$digest" 2>&1) || { echo "worker failed: $out" >&2; exit 1; }
  since "$t"
  [ "$(sha256sum < "$work/out/Setup.run" | cut -d' ' -f1)" = "$digest" ] || { echo "copy differs" >&2; exit 1; }
}

# one_round <label> <worker> <round>: a fresh squid, two installations; prints the row and
# appends the figures to the label's lists.
declare -A firsts seconds sents
one_round() {
  local label=$1 bin=$2 round=$3 dir mark first second sent verdicts
  dir="$work/squid-$label-$round"
  start_squid "$dir"
  mark=$(wc -l < "$work/nginx/access.log")
  first=$(install "$bin")
  second=$(install "$bin")
  stop_squid
  sleep 0.2
  sent=$(origin_bytes "$mark")
  verdicts=$(awk '{ print $4 }' "$dir/access.log" | sort | uniq -c | tr -s ' ' | tr '\n' ',')
  printf '%-10s %-6s %10s %10s %14s %s\n' "$label" "$round" "$first" "$second" "$sent" "$verdicts"
  firsts[$label]+=" $first"; seconds[$label]+=" $second"; sents[$label]+=" $sent"
}

echo "squid $(squid -v | head -1 | sed 's/.*Version //'), nginx $(nginx -v 2>&1 | sed 's/.*\///')"
echo "origin: ${limit:-no limit per connection}; squid $([ "${VANTORA_BENCH_NO_STORE:-0}" = 0 ] && echo caches || echo 'keeps nothing')"
echo "payload $mib MiB ($bytes bytes) in $(dirname "$work"); $(nproc) cores, load $(load)"
printf '%-10s %-6s %10s %10s %14s %s\n' build round first_s second_s origin_bytes "squid's verdicts"
labels=(ours)
[ -z "$baseline" ] || labels+=(baseline)
for round in $(seq "${VANTORA_BENCH_ROUNDS:-3}"); do
  # The order alternates each round, so neither build always runs first.
  order=("${labels[@]}")
  if [ $((round % 2)) -eq 0 ] && [ ${#labels[@]} -eq 2 ]; then order=(baseline ours); fi
  for label in "${order[@]}"; do
    if [ "$label" = ours ]; then one_round ours "$worker_bin" "$round"; else one_round baseline "$baseline" "$round"; fi
  done
done
for label in "${labels[@]}"; do
  printf '%-10s %-6s %10s %10s %14s\n' "$label" median "$(median ${firsts[$label]})" \
    "$(median ${seconds[$label]})" "$(median ${sents[$label]})"
done
if [ -n "$baseline" ]; then
  awk -v o="$(median ${firsts[ours]})" -v b="$(median ${firsts[baseline]})" \
    'BEGIN { printf "first installation, ours / baseline: %.2f (target <= 1.10)\n", o / b }'
fi
echo "load at the end: $(load)"
