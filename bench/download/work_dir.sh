# Sourced by the download benchmarks: a fresh work folder for payloads and copies, in memory where
# there is room (so the disk's write-back does not decide which download is faster), else in
# the temporary folder; VANTORA_BENCH_DIR names another place. Also the start of the nginx
# config the benchmarks that serve with nginx share.
# Usage: work=$(bench_work_dir <prefix>)
bench_work_dir() {
  local base=${VANTORA_BENCH_DIR:-}
  if [ -z "$base" ]; then
    if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt $((3 * 1024 * 1024)) ]; then
      base=/dev/shm
    else
      base=${TMPDIR:-/tmp}
    fi
  fi
  mktemp -d "$base/$1-XXXXXX"
}

# The start of an nginx config that runs as one process without a user switch, everything under
# <dir>: up to the open `http {`, whose servers the caller adds and closes.
# Usage: bench_nginx_head <dir> > <dir>/nginx.conf
bench_nginx_head() {
  cat <<EOF_HEAD
daemon off;
master_process off;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
EOF_HEAD
}
