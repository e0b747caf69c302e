# Shared by the end-to-end scripts (sourced): the stand-in service's port and the windows of the
# processes they start. Each script defines fail() before it uses these.

# True when something accepts connections on 127.0.0.1:<port>.
port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start_devservice <port> <log> [arguments...]: starts vantora-devservice ($devservice) on the
# port, its standard error in <log>, and waits until it answers; sets $service_pid. Fails when
# the port is taken already or the service does not come up.
start_devservice() {
  local port=$1 log=$2
  shift 2
  port_answers "$port" && fail "port $port is already in use; the installer's compiled-in service address needs it"
  "$devservice" --port "$port" "$@" >/dev/null 2>"$log" &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 1 200); do
    port_answers "$port" && return 0
    kill -0 "$service_pid" 2>/dev/null || fail "the service did not start: $(cat "$log")"
    sleep 0.05
  done
  fail "the service does not answer on port $port: $(cat "$log")"
}

# The visible top-level X window of a process, once it is mapped; false when the process ends
# first or nothing shows within 10 s.
window_of() {
  local pid=$1 id
  for _ in $(seq 1 200); do
    id=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# "x,y wxh" of an X window.
geometry_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
                          /Width:/{w=$2} /Height:/{h=$2} END{print x "," y " " w "x" h}'
}
