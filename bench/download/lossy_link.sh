#!/usr/bin/env bash
# Segmented download over TLS on a slow, lossy link: 80 ms round trip, 0.2 % of the server's
# packets lost. Two network namespaces made here are joined by bench_lossy_link (two TUN
# devices: the kernel may lack sch_netem), client at 127.0.1.1, server at 127.0.2.1; nginx
# (Debian's nginx-light, started here with a config of its own) serves one payload twice, over
# HTTP/1.1 only and with HTTP/2 offered. Measured, as wall seconds per command, N rounds, medians:
#   ours over HTTP/1.1     the verified download with the built-in connections, server without h2
#   ours over HTTP/2       the same with h2 offered and taken (one TCP connection per connection)
#   aria2c -x4 -s4 -k1M    over HTTP/1.1 (it speaks no HTTP/2), then sha256sum
#   before over HTTP/2     only with VANTORA_BENCH_BEFORE=<build dir>: that build's worker, e.g. of
#                          the commit before a change, against the HTTP/2 server
# For each of our runs nginx's log tells the ranged requests, the TCP connections that carried
# them and the largest share of their bytes on one connection.
# Needs root (namespaces, TUN devices, and the test authority bind-mounted over the system's
# bundle for our worker alone). Reports, never fails.
# Usage: bench/download/lossy_link.sh [build-dir]   (default: build)
# VANTORA_BENCH_ROUNDS (3), VANTORA_BENCH_MIB (64), VANTORA_BENCH_DELAY_MS (80),
# VANTORA_BENCH_LOSS (0.2, in %), VANTORA_BENCH_CC (the server's TCP congestion control: reno,
# a loss-based one a namespace may choose here; the machine's default is bbr), VANTORA_BENCH_DIR.
set -euo pipefail
build=${1:-build}
worker_bin=$build/bench/download/bench_download_worker
link_bin=$build/bench/download/bench_lossy_link
for bin in "$worker_bin" "$link_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build the bench targets)" >&2; exit 2; }
done
before_bin=
if [ -n "${VANTORA_BENCH_BEFORE:-}" ]; then
  before_bin=$VANTORA_BENCH_BEFORE/bench/download/bench_download_worker
  [ -x "$before_bin" ] || { echo "missing $before_bin" >&2; exit 2; }
fi
[ "$(id -u)" -eq 0 ] || { echo "needs root: network namespaces and TUN devices" >&2; exit 2; }
for tool in nginx aria2c curl openssl ip sha256sum unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 2; }
done

rounds=${VANTORA_BENCH_ROUNDS:-3}
mib=${VANTORA_BENCH_MIB:-64}
delay=${VANTORA_BENCH_DELAY_MS:-80}
loss=${VANTORA_BENCH_LOSS:-0.2}
cc=${VANTORA_BENCH_CC:-reno}

. "$(dirname "$0")/work_dir.sh"
work=$(bench_work_dir vantora-lossy)
cli=vantora-lossy-cli-$$
srv=vantora-lossy-srv-$$
nginx_pid=
link_pid=
cleanup() {
  for pid in $nginx_pid $link_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/serve" "$work/out" "$work/runtime" "$work/nginx" "$work/pki"
chmod 700 "$work/runtime"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache

# The link. Each namespace keeps its loopback down, so 127.0.0.0/8 is not all local there and
# the other side's 127 address is reached through the TUN device.
ip netns add "$cli"
ip netns add "$srv"
for ns in "$cli" "$srv"; do
  ip -n "$ns" tuntap add dev vtl0 mode tun
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vtl0.route_localnet=1 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vtl0.rp_filter=0
  ip -n "$ns" link set vtl0 txqueuelen 10000
done
ip -n "$cli" addr add 127.0.1.1 peer 127.0.2.1 dev vtl0
ip -n "$srv" addr add 127.0.2.1 peer 127.0.1.1 dev vtl0
ip -n "$cli" link set vtl0 up
ip -n "$srv" link set vtl0 up
ip netns exec "$srv" sysctl -qw net.ipv4.tcp_congestion_control="$cc"
"$link_bin" "/run/netns/$cli" vtl0 "/run/netns/$srv" vtl0 "$delay" "$loss" "$$" 2> "$work/link.log" &
link_pid=$!

# A test authority and the server's certificate for 127.0.2.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=Vantora bench authority" \
  -keyout "$work/pki/ca.key" -out "$work/pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.2.1" \
  -keyout "$work/pki/server.key" -out "$work/pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.2.1\n' > "$work/pki/ext"
openssl x509 -req -in "$work/pki/server.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/pki/ext" -out "$work/pki/server.pem" 2>/dev/null

head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/serve/p.bin"
bytes=$((mib * 1024 * 1024))
digest=$(sha256sum "$work/serve/p.bin" | cut -d' ' -f1)
h1=8443
h2=8444
bench_nginx_head "$work/nginx" > "$work/nginx/nginx.conf"
cat >> "$work/nginx/nginx.conf" <<EOF
  log_format conns '\$connection \$status \$bytes_sent \$server_protocol';
  ssl_certificate $work/pki/server.pem;
  ssl_certificate_key $work/pki/server.key;
  server { listen 127.0.2.1:$h1 ssl; root $work/serve; access_log $work/nginx/access.log conns; }
  server { listen 127.0.2.1:$h2 ssl http2; root $work/serve; access_log $work/nginx/access.log conns; }
}
EOF
ip netns exec "$srv" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
in_client() { ip netns exec "$cli" "$@"; }
for _ in $(seq 100); do
  in_client curl -s --cacert "$work/pki/ca.pem" -o /dev/null -r 0-0 "https://127.0.2.1:$h2/p.bin" && break
  sleep 0.1
done

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# What nginx logged for the last run: ranged requests, their TCP connections, the largest share
# of their bytes on one connection.
ranged_summary() {
  awk '$2 == 206 { n++; sent[$1] += $3; all += $3 }
       END { m = 0; c = 0; for (k in sent) { c++; if (sent[k] > m) m = sent[k] }
             printf "%d ranged on %d connections, %s, largest share %.0f%%", n, c, p, all ? 100 * m / all : 0 }' \
    p="$(awk '$2 == 206 { print $4; exit }' "$work/nginx/access.log")" "$work/nginx/access.log"
}
# ours <label> <worker> <url>: the worker in the client's namespace, trusting the test authority there
# alone; prints its wall seconds, and the log's summary on stderr.
ours() {
  local t out
  : > "$work/nginx/access.log"
  rm -rf "$work/out/"* "$work/cache"
  t=$(now)
  out=$(in_client unshare -m --propagation private sh -c \
    'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' sh \
    "$work/pki/ca.pem" "$2" "$3" "$work/out/Setup.run" "$bytes" "$digest" 2>&1) \
    || { echo "worker failed: $out" >&2; exit 1; }
  local seconds
  seconds=$(since "$t")
  # nginx writes a request's line once it has ended; a cut one ends a moment after the client.
  sleep 0.5
  echo "    $1: $seconds s; $(ranged_summary)" >&2
  echo "$seconds"
}
aria() {
  local t
  rm -rf "$work/out/"*
  t=$(now)
  in_client aria2c -q -x4 -s4 -k1M --ca-certificate="$work/pki/ca.pem" --allow-overwrite=true \
    --auto-file-renaming=false --file-allocation=none -d "$work/out" -o F "$1"
  sha256sum "$work/out/F" > /dev/null
  since "$t"
}

echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(aria2c --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2)"
echo "link: ${delay} ms round trip, ${loss} % of the server's packets lost, server TCP congestion control $cc"
echo "payload $mib MiB; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
variants=(h1 h2 aria)
[ -n "$before_bin" ] && variants+=(before)
declare -A times
for round in $(seq "$rounds"); do
  echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
  n=${#variants[@]}
  for turn in $(seq 0 $((n - 1))); do
    # The order rotates each round, so none of them always runs first.
    v=${variants[$(((round + turn) % n))]}
    case $v in
      h1) s=$(ours "ours over HTTP/1.1" "$worker_bin" "https://127.0.2.1:$h1/p.bin") ;;
      h2) s=$(ours "ours over HTTP/2" "$worker_bin" "https://127.0.2.1:$h2/p.bin") ;;
      aria) s=$(aria "https://127.0.2.1:$h1/p.bin"); echo "    aria2c -x4: $s s" ;;
      before) s=$(ours "before over HTTP/2" "$before_bin" "https://127.0.2.1:$h2/p.bin") ;;
    esac
    times[$v]+=" $s"
  done
done
m_h1=$(median ${times[h1]}); m_h2=$(median ${times[h2]}); m_aria=$(median ${times[aria]})
echo "medians: ours over HTTP/1.1 $m_h1 s, ours over HTTP/2 $m_h2 s, aria2c -x4 $m_aria s"
awk -v a="$m_h1" -v b="$m_h2" -v c="$m_aria" 'BEGIN {
  printf "ours HTTP/1.1 / aria2c: %.2f   ours HTTP/2 / aria2c: %.2f   HTTP/2 / HTTP/1.1: %.2f\n", a / c, b / c, b / a }'
if [ -n "$before_bin" ]; then
  m_before=$(median ${times[before]})
  awk -v b="$m_before" -v c="$m_aria" 'BEGIN { printf "before over HTTP/2: %s s, / aria2c: %.2f\n", b, b / c }'
fi
kill "$link_pid" && wait "$link_pid" || true
link_pid=
cat "$work/link.log"
