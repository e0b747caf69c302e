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
# VANTORA_BENCH_LINK=<delay ms>[:<loss %>[:<rate>]] puts the origin behind a slow link, the way
# lossy_link.sh makes one: two network namespaces made here, joined by bench_lossy_link (build it
# too) over TUN devices, squid and the worker in the client's (its loopback up, at 198.18.0.1),
# nginx in the server's (198.18.0.2), so squid fetches across the link. <delay ms> is each way (20
# gives a 40 ms round trip, all of it on the origin's packets), <loss %> of the origin's packets
# are lost (0), and <rate> (e.g. 200mbit; kbit, mbit or gbit) caps what leaves the origin, all
# connections together, with tc's htb on the server's device and a queue of one round trip's bytes
# behind it (a router's usual buffer). VANTORA_BENCH_CC (reno) is the origin's TCP congestion
# control there: a loss-based one a namespace may choose here (the machine's default is bbr,
# which hardly slows for loss). The link mode needs root.
set -euo pipefail
build=${1:-build}
worker_bin=$build/bench/download/bench_download_worker
[ -x "$worker_bin" ] || { echo "missing $worker_bin (build bench_download_worker)" >&2; exit 2; }
baseline=${VANTORA_BENCH_BASELINE:-}
for tool in nginx squid curl sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 2; }
done
link=${VANTORA_BENCH_LINK:-}
link_bin=$build/bench/download/bench_lossy_link
if [ -n "$link" ]; then
  IFS=: read -r link_delay link_loss link_rate link_rest <<<"$link"
  link_loss=${link_loss:-0}
  number='^[0-9]+([.][0-9]+)?$'
  [[ $link_delay =~ $number && $link_loss =~ $number && -z $link_rest ]] &&
    [[ -z $link_rate || $link_rate =~ ^[0-9]+([.][0-9]+)?(kbit|mbit|gbit)$ ]] ||
    { echo "VANTORA_BENCH_LINK is <delay ms>[:<loss %>[:<rate>]], e.g. 20:0.2:200mbit" >&2; exit 2; }
  [ -x "$link_bin" ] || { echo "missing $link_bin (build bench_lossy_link)" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { echo "the link needs root: network namespaces and TUN devices" >&2; exit 2; }
  for tool in ip tc; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (iproute2)" >&2; exit 2; }
  done
fi

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-squid)
nginx_pid=
squid_pid=
link_pid=
cli=
srv=
stop_squid() {
  if [ -n "$squid_pid" ]; then
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
    squid_pid=
  fi
}
cleanup() {
  stop_squid
  for pid in $nginx_pid $link_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Deleting a namespace also removes its TUN device and the qdisc on it.
  [ -z "$cli" ] || ip netns del "$cli" 2>/dev/null || true
  [ -z "$srv" ] || ip netns del "$srv" 2>/dev/null || true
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

# Without a link everything runs here on loopback; with one, in_client and in_server run a
# command in the namespace of that side.
in_client=()
in_server=()
origin_host=127.0.0.1
settle=0.2
if [ -n "$link" ]; then
  cli=vantora-squid-cli-$$
  srv=vantora-squid-srv-$$
  in_client=(ip netns exec "$cli")
  in_server=(ip netns exec "$srv")
  origin_host=198.18.0.2
  settle=$(awk -v d="$link_delay" 'BEGIN { print 0.5 + 2 * d / 1000 }')
  ip netns add "$cli"
  ip netns add "$srv"
  # squid and the worker reach each other on the client's loopback; the link's addresses lie
  # outside 127.0.0.0/8, which is all local once loopback is up.
  ip -n "$cli" link set lo up
  for ns in "$cli" "$srv"; do
    ip -n "$ns" tuntap add dev vtl0 mode tun
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vtl0.rp_filter=0
    ip -n "$ns" link set vtl0 txqueuelen 10000
  done
  ip -n "$cli" addr add 198.18.0.1 peer 198.18.0.2 dev vtl0
  ip -n "$srv" addr add 198.18.0.2 peer 198.18.0.1 dev vtl0
  ip -n "$cli" link set vtl0 up
  ip -n "$srv" link set vtl0 up
  ip netns exec "$srv" sysctl -qw net.ipv4.tcp_congestion_control="${VANTORA_BENCH_CC:-reno}"
  if [ -n "$link_rate" ]; then
    # One round trip's bytes at the rate (at least 64 KiB) queue before the cap, then drop.
    queue=$(awk -v r="$link_rate" -v d="$link_delay" 'BEGIN {
      match(r, /[a-z]+$/); u = substr(r, RSTART)
      bits = (r + 0) * (u == "kbit" ? 1e3 : u == "mbit" ? 1e6 : 1e9)
      q = int(bits / 8 * 2 * d / 1000); print (q > 65536 ? q : 65536) }')
    { tc -n "$srv" qdisc add dev vtl0 root handle 1: htb default 1 &&
      tc -n "$srv" class add dev vtl0 parent 1: classid 1:1 \
        htb rate "$link_rate" ceil "$link_rate" quantum 1514 &&
      tc -n "$srv" qdisc add dev vtl0 parent 1:1 handle 10: bfifo limit "$queue" &&
      tc -n "$srv" class show dev vtl0 | grep -q 'htb 1:1'; } ||
      { echo "tc cannot cap the link's rate with htb in a namespace here" >&2; exit 2; }
  fi
  # The whole round trip's delay and the loss on the origin's packets, as lossy_link.sh does.
  "$link_bin" "/run/netns/$cli" vtl0 "/run/netns/$srv" vtl0 \
    "$(awk -v d="$link_delay" 'BEGIN { print 2 * d }')" "$link_loss" "$$" 2> "$work/link.log" &
  link_pid=$!
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
origin=$(free_port)
limit=
[ -z "${VANTORA_BENCH_RATE:-}" ] || limit="limit_rate $VANTORA_BENCH_RATE;"
bench_nginx_head "$work/nginx" > "$work/nginx/nginx.conf"
cat >> "$work/nginx/nginx.conf" <<EOF_CONF
  log_format sent '\$request_method \$status \$body_bytes_sent "\$http_range"';
  access_log $work/nginx/access.log sent;
  sendfile on;
  server { listen $origin_host:$origin; root $work/serve; $limit }
}
EOF_CONF
"${in_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  "${in_client[@]}" curl -s -o /dev/null "http://$origin_host:$origin/payload.bin" -r 0-0 && break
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
  "${in_client[@]}" squid -z -N -f "$dir/squid.conf" > "$dir/prepare.log" 2>&1
  "${in_client[@]}" squid -N -f "$dir/squid.conf" > "$dir/squid.out" 2>&1 &
  squid_pid=$!
  for _ in $(seq 250); do
    "${in_client[@]}" python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $squid_port), 0.2)" \
      2>/dev/null && return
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
  out=$(http_proxy="http://127.0.0.1:$squid_port" "${in_client[@]}" "$1" \
        "http://$origin_host:$origin/payload.bin" "$work/out/Setup.run" "$bytes" "$digest" 2>&1) \
    || { echo "worker failed: $out" >&2; exit 1; }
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
  # nginx logs a request once it has ended; across a link, a cut one ends a round trip later.
  sleep "$settle"
  sent=$(origin_bytes "$mark")
  verdicts=$(awk '{ print $4 }' "$dir/access.log" | sort | uniq -c | tr -s ' ' | tr '\n' ',')
  printf '%-10s %-6s %10s %10s %14s %s\n' "$label" "$round" "$first" "$second" "$sent" "$verdicts"
  firsts[$label]+=" $first"; seconds[$label]+=" $second"; sents[$label]+=" $sent"
}

echo "squid $(squid -v | head -1 | sed 's/.*Version //'), nginx $(nginx -v 2>&1 | sed 's/.*\///')"
echo "origin: ${limit:-no limit per connection}; squid $([ "${VANTORA_BENCH_NO_STORE:-0}" = 0 ] && echo caches || echo 'keeps nothing')"
if [ -n "$link" ]; then
  echo "link: $link_delay ms each way, $link_loss % of the origin's packets lost," \
    "${link_rate:-no} cap on the rate${link_rate:+ (htb, queue of $queue bytes)};" \
    "origin's TCP congestion control ${VANTORA_BENCH_CC:-reno}"
else
  echo "link: loopback"
fi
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
if [ -n "$link" ]; then
  [ -z "$link_rate" ] ||
    echo "rate cap's queue: $(tc -n "$srv" -s qdisc show dev vtl0 parent 1:1 | awk '/Sent/ { $1 = $1; print }')"
  kill "$link_pid" && wait "$link_pid" || true
  link_pid=
  cat "$work/link.log"
fi
