#!/usr/bin/env bash
# Checks the peer harness itself: parallel starts, a taken port, stopping by pid only,
# and clean-up after a failed start.  lib-test.sh WORKDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
greeting() {  # greeting PORT -> prints the first 12 bytes the server sends
  timeout 60 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c 12 <&3" 2>/dev/null
}
envval() { sed -n "s/^$2=//p" "$1"; }
cleanup() {  # whatever a failed check left behind
  local d
  for d in "$work"/*/*/; do
    [ -f "$d/pids" ] && (. "$here/lib.sh"; peer_stop "${d%/}") >/dev/null 2>&1
  done
  return 0
}
trap cleanup EXIT

# 1. Several peers of each kind started at once: every one comes up on its own port and
#    display, answers with the RFB greeting and shows the same picture; all stop cleanly.
kinds=(xvnc-none xvnc-pass x11vnc-nopw x11vnc-pass)
pids=()
for i in 1 2 3; do
  for k in "${kinds[@]}"; do
    bash "$here/$k.sh" start "$work/par/$k-$i" >"$work/$k-$i.out" 2>&1 &
    pids+=($!)
  done
done
for p in "${pids[@]}"; do wait "$p" || fail "a parallel start failed: $(cat "$work"/*.out)"; done
envs=("$work"/par/*.env)
[ "${#envs[@]}" = 12 ] || fail "expected 12 env files, got ${#envs[@]}"
ports=$(for e in "${envs[@]}"; do envval "$e" PORT; done | sort -u | wc -l)
displays=$(for e in "${envs[@]}"; do envval "$e" DISPLAY; done | sort -u | wc -l)
[ "$ports" = 12 ] || fail "ports not distinct ($ports)"
[ "$displays" = 12 ] || fail "displays not distinct ($displays)"
first_pic=""
for e in "${envs[@]}"; do
  g=$(greeting "$(envval "$e" PORT)")
  [ "$g" = "RFB 003.008" ] || fail "$(basename "$e"): greeting '$g'"
  pic=$(envval "$e" PICTURE)
  [ -s "$pic" ] || fail "$(basename "$e"): no picture"
  if [ -z "$first_pic" ]; then first_pic=$pic
  elif ! cmp -s "$first_pic" "$pic"; then fail "$(basename "$e"): picture differs"; fi
  case "$e" in
    *pass.env) [ "$(envval "$e" PASSWORD | wc -c)" = 9 ] || fail "$(basename "$e"): no 8-char PASSWORD" ;;
  esac
done
# The live screen is the picture (xwd's image data ends with the pixels, BGRX each).
e=${envs[0]}
xwd -root -silent -display "$(envval "$e" DISPLAY)" > "$work/live.xwd" || fail "xwd failed"
python3 - "$work/live.xwd" "$(envval "$e" PICTURE)" <<'PY' || fail "live screen differs from the picture"
import sys
xwd = open(sys.argv[1], "rb").read()[-800 * 600 * 4:]
ppm = open(sys.argv[2], "rb").read()[-800 * 600 * 3:]
live = bytearray(800 * 600 * 3)
live[0::3], live[1::3], live[2::3] = xwd[2::4], xwd[1::4], xwd[0::4]
sys.exit(0 if bytes(live) == ppm else 1)
PY
# What a VNC client receives (Raw, no cursor pseudo-encodings) is exactly the picture:
# no cursor drawn into it, nothing else on the screen.
cat > "$work/rawgrab.py" <<'PY'
import socket, struct, sys
host, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), 10)
def rd(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: raise EOFError
        b += c
    return b
assert rd(12) == b"RFB 003.008\n"
s.sendall(b"RFB 003.008\n")
n = rd(1)[0]; types = rd(n)
assert 1 in types, types
s.sendall(b"\x01")
assert struct.unpack(">I", rd(4))[0] == 0
s.sendall(b"\x01")  # shared
w, h = struct.unpack(">HH", rd(4)); pf = rd(16); nl = struct.unpack(">I", rd(4))[0]; rd(nl)
# 32bpp, depth 24, little endian, true colour, r<<16 g<<8 b
s.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
s.sendall(struct.pack(">BxHi", 2, 1, 0))  # SetEncodings: Raw only
s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))
fb = bytearray(w * h * 3); got = 0
while got < w * h:
    t = rd(1)[0]
    assert t == 0, t
    rd(1); nr = struct.unpack(">H", rd(2))[0]
    for _ in range(nr):
        x, y, rw, rh, enc = struct.unpack(">HHHHi", rd(12))
        assert enc == 0, enc
        data = rd(rw * rh * 4)
        for j in range(rh):
            for i in range(rw):
                p = (j * rw + i) * 4
                o = ((y + j) * w + x + i) * 3
                fb[o:o+3] = bytes((data[p+2], data[p+1], data[p]))
        got += rw * rh
open(out, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + bytes(fb))
PY
for k in xvnc-none x11vnc-nopw; do
  e="$work/par/$k-1.env"
  timeout 30 python3 "$work/rawgrab.py" 127.0.0.1 "$(envval "$e" PORT)" "$work/$k.grab.ppm" ||
    fail "$k: could not read the frame buffer"
  cmp -s "$work/$k.grab.ppm" "$(envval "$e" PICTURE)" || fail "$k: frame buffer differs from the picture"
done
server_pids=$(cat "$work"/par/*/pids | awk '{print $1}')
for k in "${kinds[@]}"; do
  for i in 1 2 3; do
    bash "$here/$k.sh" stop "$work/par/$k-$i" || fail "stop $k-$i failed"
  done
done
for p in $server_pids; do
  if ps -o stat= -p "$p" 2>/dev/null | grep -qv Z; then fail "pid $p still running after stop"; fi
done
ls "$work"/par/*.env >/dev/null 2>&1 && fail "env files left after stop"
# Stopping twice is harmless.
bash "$here/xvnc-none.sh" stop "$work/par/xvnc-none-1" || fail "second stop failed"

# 2. A port taken between choosing and binding: the start retries on another port.
# The holder binds a port of its own choosing and says which once it listens, so no other
# process can take the port between choosing and holding it.
python3 -c "
import os,socket,time
s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()
with open('$work/held.tmp','w') as f: f.write(str(s.getsockname()[1]))
os.rename('$work/held.tmp','$work/held')
time.sleep(120)" &
holder=$!
for _ in $(seq 1 600); do [ -s "$work/held" ] && break; sleep 0.1; done
held=$(cat "$work/held" 2>/dev/null) || fail "the port holder did not start"
(
  . "$here/lib.sh"
  . "$here/xvnc-common.sh"
  # free_port runs in a command substitution: remember the first call in a file.
  free_port() {
    if [ ! -e "$work/taken.first" ]; then : > "$work/taken.first"; echo "$held"; return; fi
    python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'
  }
  dir="$work/taken/xvnc"
  peer_prepare "$dir"
  xvnc_start "$dir" None
) >"$work/taken.out" 2>&1 || fail "start with a taken port failed: $(cat "$work/taken.out")"
port=$(envval "$work/taken/xvnc.env" PORT)
[ -n "$port" ] && [ "$port" != "$held" ] || fail "taken port reused ($port)"
[ "$(greeting "$port")" = "RFB 003.008" ] || fail "no greeting after retry"
bash "$here/xvnc-none.sh" stop "$work/taken/xvnc" || fail "stop after retry failed"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

# 3. A recorded pid whose process has been replaced by another is left alone.
sleep 30 </dev/null >/dev/null 2>&1 &
bystander=$!
mkdir -p "$work/stale/p"
echo "$bystander 1" > "$work/stale/p/pids"  # start time 1: some other, long gone process
( . "$here/lib.sh"; peer_stop "$work/stale/p" ) || fail "stale stop failed"
kill -0 "$bystander" 2>/dev/null || fail "an unrelated process with a recorded pid was killed"
kill "$bystander"; wait "$bystander" 2>/dev/null

# 4. A start that fails half-way stops what it had already started.
(
  . "$here/lib.sh"
  dir="$work/half/p"
  peer_prepare "$dir"
  peer_spawn "$dir" sleep.log sleep 60
  echo "$PEER_PID" > "$work/half.pid"
  false
) >"$work/half.out" 2>&1 && fail "a failing start reported success"
sleeper=$(cat "$work/half.pid")
for _ in $(seq 1 30); do ps -o stat= -p "$sleeper" 2>/dev/null | grep -qv Z || break; sleep 0.1; done
if ps -o stat= -p "$sleeper" 2>/dev/null | grep -qv Z; then fail "failed start left pid $sleeper running"; fi

# 5. A wait for a file that a server makes ends at once, saying so, when the server ends
#    first.
(
  . "$here/lib.sh"
  sh -c 'exit 3' &
  gone=$!
  wait "$gone" || true
  wait_file "$work/never-made" 60 "$gone"
) >"$work/gone.out" 2>&1 && fail "a wait for a file outlived the process that was to make it"
grep -q "exited before" "$work/gone.out" || fail "the wait did not say that the process ended: $(cat "$work/gone.out")"

if [ "$failures" -gt 0 ]; then echo "$failures failures" >&2; exit 1; fi
echo "peer harness: all checks passed"
