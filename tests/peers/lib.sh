# Shared helpers for the test-peer scripts. Source it: . "$(dirname "$0")/lib.sh"
# A peer script is called as:  SCRIPT start|stop STATEDIR [ARGS...]
# start must launch the server on 127.0.0.1, wait until it answers, record every pid it
# started with peer_track, and write the address with peer_env; stop kills those pids.
set -euo pipefail

peer_name() { basename "$1"; }

# Prints a TCP port that nothing listens on now (127.0.0.1).
free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Prints a free X display number (no lock file, no socket).
free_display() {
  local n
  for n in $(seq 90 199); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo "$n"; return 0; fi
  done
  return 1
}

# wait_port PORT [SECONDS]: waits until 127.0.0.1:PORT accepts a connection.
wait_port() {
  local port=$1 limit=${2:-20} i
  for i in $(seq 1 $((limit * 10))); do
    if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),0.5); s.close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "peer: port $port did not answer within ${limit}s" >&2
  return 1
}

# wait_file PATH [SECONDS]
wait_file() {
  local f=$1 limit=${2:-20} i
  for i in $(seq 1 $((limit * 10))); do [ -e "$f" ] && return 0; sleep 0.1; done
  echo "peer: $f did not appear within ${limit}s" >&2
  return 1
}

# peer_track STATEDIR PID: remembers a pid to stop later (stopped in reverse order).
peer_track() { echo "$2" >> "$1/pids"; }

# peer_env STATEDIR KEY=VALUE...: writes STATEDIR/../<name>.env for the tests.
peer_env() {
  local dir=$1; shift
  local env="$(dirname "$dir")/$(peer_name "$dir").env"
  : > "$env.tmp"
  local kv
  for kv in "$@"; do printf '%s\n' "$kv" >> "$env.tmp"; done
  mv "$env.tmp" "$env"
}

# peer_prepare STATEDIR: a fresh, empty state folder.
peer_prepare() {
  local dir=$1
  [ -f "$dir/pids" ] && peer_stop "$dir" || true
  rm -rf "$dir"
  mkdir -p "$dir"
  rm -f "$(dirname "$dir")/$(peer_name "$dir").env"
}

# peer_stop STATEDIR: kills every tracked pid (TERM, then KILL after 3 s), newest first.
peer_stop() {
  local dir=$1 pid i
  [ -f "$dir/pids" ] || return 0
  for pid in $(tac "$dir/pids"); do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $(tac "$dir/pids"); do
    for i in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids" "$(dirname "$dir")/$(peer_name "$dir").env"
}
