# Sourced by the download benchmarks: a fresh work folder for payloads and copies, in memory where
# there is room (so the disk's write-back does not decide which download is faster), else in
# the temporary folder; VANTORA_BENCH_DIR names another place.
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
