#!/usr/bin/env bash
# Re-makes the decoder benchmark's recordings: starts TigerVNC Xvnc and x11vnc (on Xvfb) at
# 1920x1080 on 127.0.0.1, drives a busy desktop on each with xbusy (scrolling text, a
# moving photo-like window, animated bars) and records each encoding's server stream with
# rfb_record into DATA_DIR/<server>-<encoding>.rfbrec. Servers are stopped by process id.
#
#   bench/record.sh TOOLS_DIR [DATA_DIR] [SECONDS]
#     TOOLS_DIR  where rfb_record and xbusy were built (the bench build folder)
#     DATA_DIR   default bench/data (kept out of git)
#     SECONDS    recording time per encoding, default 4
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=${1:?usage: record.sh TOOLS_DIR [DATA_DIR] [SECONDS]}
data=${2:-$here/data}
secs=${3:-4}
geometry=1920x1080
mkdir -p "$data"
tmp=$(mktemp -d)
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

wait_port() {  # PORT SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "record.sh: nothing listens on port $1" >&2
  return 1
}

wait_display() {  # FILE: the display number an X server wrote with -displayfd
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$1" ] && { tr -d '\n' < "$1"; return 0; }
    sleep 0.1
  done
  echo "record.sh: the X server did not start" >&2
  return 1
}

# record SERVER PORT DISPLAY NAME ENCODINGS
record() {
  local server=$1 port=$2 disp=$3 name=$4 encodings=$5
  "$tools/xbusy" ":$disp" "$((secs + 3))" &
  local busy=$!
  pids+=("$busy")
  sleep 1
  "$tools/rfb_record" 127.0.0.1 "$port" "$encodings" "$secs" "$data/$server-$name.rfbrec"
  wait "$busy" || true
}

encodings=("raw 0" "hextile 5" "zrle 16" "tight 7,-251" "tightjpeg 7,-251,-27")

# TigerVNC Xvnc (it has no Zlib).
port=$(free_port)
Xvnc -displayfd 3 -rfbport "$port" -localhost -interface 127.0.0.1 -SecurityTypes None \
  -geometry "$geometry" -depth 24 -nolisten tcp -noreset -AlwaysShared \
  3>"$tmp/xvnc.display" >"$tmp/xvnc.log" 2>&1 &
xvnc=$!
pids+=("$xvnc")
disp=$(wait_display "$tmp/xvnc.display")
wait_port "$port" 10
for e in "${encodings[@]}"; do record xvnc "$port" "$disp" $e; done
kill "$xvnc"; wait "$xvnc" 2>/dev/null || true

# x11vnc on Xvfb.
Xvfb -displayfd 3 -screen 0 "${geometry}x24" -nolisten tcp -noreset 3>"$tmp/xvfb.display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
disp=$(wait_display "$tmp/xvfb.display")
port=$(free_port)
x11vnc -display ":$disp" -rfbport "$port" -localhost -listen 127.0.0.1 -nopw -forever -shared -nocursor \
  -quiet -norc -nocmds -nossl -noipv6 >"$tmp/x11vnc.log" 2>&1 &
x11=$!
pids+=("$x11")
wait_port "$port" 20
for e in "${encodings[@]}" "zlib 6"; do record x11vnc "$port" "$disp" $e; done
echo "recordings in $data"
