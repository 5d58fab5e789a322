# shellcheck shell=bash
# Shared helpers for the test-peer scripts. Source it: . "$(dirname "$0")/lib.sh"
# A peer script is called as:  SCRIPT start|stop STATEDIR [ARGS...]
# start must launch the server on 127.0.0.1, wait until it answers, record every pid it
# started with peer_track (peer_spawn does that), and write the address with peer_env;
# stop calls peer_stop, which kills exactly those pids and fails if any survives.
#
# Background servers must never keep the start script's stdout/stderr open (CTest waits
# for them to close): start them with peer_spawn, which sends their output to a log file
# in STATEDIR.
set -euo pipefail

PEER_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

peer_name() { basename "$1"; }

# Prints a TCP port that nothing listens on now (127.0.0.1). Another process may take it
# before the server binds it: check with wait_listen and retry with a new port.
free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# Prints an X display number that has no lock file and no socket now. Two peers could
# still pick the same one at the same moment: prefer start_xvfb / peer_start_x, which let
# the X server choose atomically (-displayfd).
free_display() {
  local n _
  for _ in $(seq 1 200); do
    n=$((100 + RANDOM % 800))
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo "$n"; return 0; fi
  done
  return 1
}

# The waits below give a server the seconds they name on a quiet machine, times this factor:
# a machine busy with four times its processors' work may need that much (a server that
# ends, or a port taken, still ends the wait at once).
PEER_TIME_FACTOR=${QUENLO_PEER_TIME_FACTOR:-4}

# wait_port PORT [SECONDS]: waits until 127.0.0.1:PORT accepts a connection.
wait_port() {
  local port=$1 limit=$(( ${2:-60} * PEER_TIME_FACTOR )) i
  for i in $(seq 1 $((limit * 10))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "peer: port $port did not answer within ${limit}s" >&2
  return 1
}

# port_owner_is PID PORT: true when process PID listens on TCP PORT.
# Where ss cannot see process ids (some sandboxes), any listener counts.
port_owner_is() {
  local lines
  lines=$(ss -ltnpH "sport = :$2" 2>/dev/null) || return 1
  [ -n "$lines" ] || return 1
  if grep -q 'users:' <<< "$lines"; then grep -q "pid=$1," <<< "$lines"; else return 0; fi
}

# wait_listen PID PORT [SECONDS]: waits until process PID itself listens on PORT and
# accepts a connection there. Fails at once if PID exits (for example because another
# process took the port first), so the caller can retry on a new port.
wait_listen() {
  local pid=$1 port=$2 limit=$(( ${3:-60} * PEER_TIME_FACTOR )) i
  for i in $(seq 1 $((limit * 10))); do
    if ! pid_alive "$pid"; then
      echo "peer: process $pid exited before listening on port $port" >&2
      return 1
    fi
    if port_owner_is "$pid" "$port" && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "peer: process $pid did not listen on port $port within ${limit}s" >&2
  return 1
}

# wait_ready LOG PID: waits until the server started as PID writes a line READY to LOG
# (60 s at most, times the factor); fails, showing the log, if PID exits first.
wait_ready() {
  local log=$1 pid=$2 i
  for i in $(seq 1 $((600 * PEER_TIME_FACTOR))); do
    grep -q '^READY$' "$log" 2>/dev/null && return 0
    pid_alive "$pid" || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "peer: no READY in $log within $((60 * PEER_TIME_FACTOR))s" >&2
  return 1
}

# wait_file PATH [SECONDS [PID]]: waits until PATH exists; with PID (the server that makes
# it), fails at once if that process exits first.
wait_file() {
  local f=$1 limit=$(( ${2:-60} * PEER_TIME_FACTOR )) pid=${3:-} i
  for i in $(seq 1 $((limit * 10))); do
    [ -e "$f" ] && return 0
    if [ -n "$pid" ] && ! pid_alive "$pid"; then
      echo "peer: process $pid exited before $f appeared" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "peer: $f did not appear within ${limit}s" >&2
  return 1
}

# The start time of process PID (clock ticks since boot), so that a recorded pid is never
# mistaken for an unrelated process that reuses the number later.
pid_start_time() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- $s
  echo "${20}"
}

# pid_alive PID [STARTTIME]: running (not a zombie) and, if given, the same process.
pid_alive() {
  local s state
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- "$1" "${2:-}" $s
  state=$3
  [ "$state" != Z ] && [ "$state" != X ] || return 1
  [ -z "$2" ] || [ "$2" = "${22}" ]
}

# peer_track STATEDIR PID: remembers a pid to stop later (stopped newest first).
peer_track() {
  local st
  st=$(pid_start_time "$2") || st=""
  echo "$2 $st" >> "$1/pids"
}

# peer_spawn STATEDIR LOGNAME COMMAND...: starts COMMAND in the background with stdin from
# /dev/null and its output appended to STATEDIR/LOGNAME, tracks it and sets PEER_PID.
peer_spawn() {
  local dir=$1 log=$2; shift 2
  "$@" </dev/null >>"$dir/$log" 2>&1 &
  PEER_PID=$!
  peer_track "$dir" "$PEER_PID"
}

# peer_start_x STATEDIR LOGNAME XSERVER ARGS...: starts an X server (Xvfb, Xvnc) that picks
# a free display itself (-displayfd), waits until it is ready, and sets X_DISPLAY (the
# number) and X_PID. Fails if the server exits first.
peer_start_x() {
  local dir=$1 log=$2; shift 2
  local dfile="$dir/$log.display" i
  : > "$dfile"
  "$@" -displayfd 3 3>"$dfile" </dev/null >>"$dir/$log" 2>&1 &
  X_PID=$!
  peer_track "$dir" "$X_PID"
  for i in $(seq 1 $((600 * PEER_TIME_FACTOR))); do
    if [ -s "$dfile" ] && grep -q '^[0-9][0-9]*$' "$dfile"; then
      X_DISPLAY=$(head -n1 "$dfile")
      return 0
    fi
    if ! pid_alive "$X_PID"; then break; fi
    sleep 0.1
  done
  echo "peer: X server $1 did not become ready; its log:" >&2
  tail -n 20 "$dir/$log" >&2 || true
  return 1
}

# start_xvfb STATEDIR [WxHxD]: an Xvfb on a display of its own choosing, only on a local
# socket, never resetting. Sets X_DISPLAY and X_PID.
start_xvfb() {
  peer_start_x "$1" xvfb.log Xvfb -screen 0 "${2:-800x600x24}" -nolisten tcp -noreset
}

# peer_paint STATEDIR DISPLAYNUM: draws the fixed test picture on the display and saves
# what the server holds as STATEDIR/picture.ppm (binary PPM). The painter is compiled once
# per build into the peers folder.
peer_paint() {
  local dir=$1 disp=$2
  local tools
  tools="$(dirname "$dir")/.tools"
  mkdir -p "$tools"
  local src="$PEER_LIB_DIR/../support/xpattern.c" bin="$tools/xpattern"
  if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ]; then
    local tmp="$bin.$$"
    cc -O2 -o "$tmp" "$src" -lX11
    mv -f "$tmp" "$bin"
  fi
  "$bin" ":$disp" "$dir/picture.ppm"
}

# peer_password: a fresh 8-character password (VNC authentication uses at most 8).
peer_password() {
  tr -dc 'a-z0-9' < /dev/urandom | head -c 8 || true
}

# peer_env STATEDIR KEY=VALUE...: writes STATEDIR/../<name>.env for the tests (mode 0600).
peer_env() {
  local dir=$1; shift
  local env
  env="$(dirname "$dir")/$(peer_name "$dir").env"
  (umask 077; : > "$env.tmp")
  local kv
  for kv in "$@"; do printf '%s\n' "$kv" >> "$env.tmp"; done
  mv "$env.tmp" "$env"
}

# peer_prepare STATEDIR: stops anything a previous run left behind and makes a fresh,
# empty state folder. Also arranges that a failing start stops what it already started.
peer_prepare() {
  local dir=$1
  if [ -f "$dir/pids" ]; then peer_stop "$dir" || true; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  rm -f "$(dirname "$dir")/$(peer_name "$dir").env"
  # shellcheck disable=SC2064
  trap "_peer_on_exit '$dir'" EXIT
}

_peer_on_exit() {
  local rc=$?
  if [ "$rc" != 0 ] && [ -f "$1/pids" ]; then
    echo "peer: start failed (status $rc); stopping what was started" >&2
    for f in "$1"/*.log; do
      [ -f "$f" ] || continue
      echo "--- $f" >&2
      tail -n 20 "$f" >&2 || true
    done
    peer_stop "$1" || true
  fi
  exit "$rc"
}

# peer_stop STATEDIR: kills every tracked pid (TERM, then KILL after 3 s), newest first,
# and fails if any of them is still running afterwards.
peer_stop() {
  local dir=$1 pid st i _ left=""
  [ -f "$dir/pids" ] || return 0
  local lines
  lines=$(tac "$dir/pids")
  while read -r pid st; do
    [ -n "$pid" ] || continue
    if pid_alive "$pid" "$st"; then kill "$pid" 2>/dev/null || true; fi
  done <<< "$lines"
  while read -r pid st; do
    [ -n "$pid" ] || continue
    for i in $(seq 1 30); do pid_alive "$pid" "$st" || break; sleep 0.1; done
    if pid_alive "$pid" "$st"; then
      kill -9 "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do pid_alive "$pid" "$st" || break; sleep 0.1; done
    fi
    if pid_alive "$pid" "$st"; then left="$left $pid"; fi
  done <<< "$lines"
  rm -f "$(dirname "$dir")/$(peer_name "$dir").env"
  if [ -n "$left" ]; then
    echo "peer: still running after stop:" >&2
    left=${left# }
    ps -o pid=,stat=,args= -p "${left// /,}" >&2 || true
    return 1
  fi
  rm -f "$dir/pids"
}
