#!/usr/bin/env bash
# TigerVNC Xvnc that asks the person at its screen before it lets a client in (no
# authentication, -QueryConnect): vncconfig -nowin on its display shows the question, a
# 222x102 window named "VNC Server : Accept Connection?" with Accept (at 34,86 inside it)
# and Reject (at 184,86), for 120 s; meanwhile the server holds the handshake before its
# security result, and refuses any other client. 800x600x24 with the fixed test picture
# (the question is drawn over it). Env as xvnc-none.
# A question left open (its client gone) would refuse the next client for its 120 s: tests
# answer it (xdotool on DISPLAY) before they connect.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/xvnc-common.sh"

# query_probe PORT DISPLAYNUM: connects as a client, chooses no authentication, waits for
# the question and rejects it; fails when none comes (vncconfig not ready yet).
query_probe() {
  python3 - "$1" "$2" <<'PY'
import socket, subprocess, sys, time
port, display = int(sys.argv[1]), ":" + sys.argv[2]
env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
def question():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Accept Connection"], env=env,
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.settimeout(10)
    if s.recv(12)[:4] != b"RFB ":
        sys.exit(1)
    s.sendall(b"RFB 003.008\n")
    count = s.recv(1)
    if not count or not count[0] or s.recv(count[0]).find(b"\x01") < 0:
        sys.exit(1)
    s.sendall(b"\x01")
    s.settimeout(0.1)
    end = time.monotonic() + 10
    wid = None
    while time.monotonic() < end and not wid:
        try:
            if s.recv(256) == b"":
                break  # refused: nobody to ask yet
        except socket.timeout:
            pass
        wid = question()
    if not wid:
        sys.exit(1)
    subprocess.run(["xdotool", "mousemove", "--window", wid, "184", "86", "click", "1"], env=env, check=True)
end = time.monotonic() + 30
while time.monotonic() < end:
    if not question():
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

cmd=$1 dir=$2; shift 2
case "$cmd" in
  start)
    peer_prepare "$dir"
    xvnc_start "$dir" None -QueryConnect=1 -QueryConnectTimeout=120 "$@"
    . "$dir/../$(peer_name "$dir").env"
    peer_spawn "$dir" vncconfig.log env DISPLAY="$DISPLAY" vncconfig -nowin
    for attempt in $(seq 1 30); do
      query_probe "$PORT" "${DISPLAY#:}" && exit 0
      pid_alive "$PEER_PID" || { cat "$dir/vncconfig.log" >&2; exit 1; }
      sleep 0.5
    done
    echo "peer: no question on display $DISPLAY" >&2
    exit 1 ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
