#!/usr/bin/env bash
# xrdp 0.9 passing straight through to TigerVNC's Xvnc (VNC password, 1024x768x24, the fixed
# test picture), with no session manager: TLS, no login on the RDP side. xrdp starts its
# autorun module only for a client that logs on automatically: a client gives USERNAME and
# PASSWORD (any; the module has its own).
# Env: HOST PORT PID DISPLAY WIDTH HEIGHT PICTURE CERT XVNC_PORT USERNAME PASSWORD.
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

xrdp_start() {
  local dir=$1 port vport pass attempt
  mkdir -p /run/xrdp
  pass=$(peer_password)
  printf '%s\n' "$pass" | vncpasswd -f > "$dir/vncpasswd"
  chmod 600 "$dir/vncpasswd"
  for attempt in 1 2 3 4 5; do
    vport=$(free_port)
    peer_start_x "$dir" xvnc.log Xvnc -rfbport "$vport" -localhost -interface 127.0.0.1 \
      -SecurityTypes VncAuth -rfbauth "$dir/vncpasswd" -geometry 1024x768 -depth 24 \
      -nolisten tcp -noreset -AlwaysShared -BlacklistThreshold 1000 || { peer_stop "$dir" || true; continue; }
    wait_listen "$X_PID" "$vport" 10 && break
    peer_stop "$dir" || true
    X_PID=""
  done
  [ -n "${X_PID:-}" ] || return 1
  peer_paint "$dir" "$X_DISPLAY"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 30 \
    -subj /CN=xrdp-peer >/dev/null 2>&1
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    cat > "$dir/xrdp.ini" <<INI
[Globals]
ini_version=1
fork=false
port=tcp://127.0.0.1:$port
tcp_nodelay=true
security_layer=tls
crypt_level=high
certificate=$dir/cert.pem
key_file=$dir/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=vnc-direct
allow_channels=false
allow_multimon=false
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=32
new_cursors=true
use_fastpath=both

[Logging]
LogFile=$dir/xrdp.log
LogLevel=INFO
EnableSyslog=false

[Channels]
rdpdr=false
rdpsnd=false
drdynvc=false
cliprdr=false
rail=false
xrdpvr=false
tcutils=false

[vnc-direct]
name=vnc-direct
lib=libvnc.so
ip=127.0.0.1
port=$vport
username=na
password=$pass
INI
    peer_spawn "$dir" xrdp.out xrdp --nodaemon --config "$dir/xrdp.ini"
    if wait_listen "$PEER_PID" "$port" 20; then
      peer_env "$dir" HOST=127.0.0.1 "PORT=$port" "PID=$PEER_PID" "DISPLAY=:$X_DISPLAY" WIDTH=1024 HEIGHT=768 \
        "PICTURE=$dir/picture.ppm" "CERT=$dir/cert.pem" "XVNC_PORT=$vport" \
        USERNAME=tester PASSWORD=autologon
      return 0
    fi
    echo "peer: xrdp did not take port $port (attempt $attempt); retrying" >&2
    kill "$PEER_PID" 2>/dev/null || true
  done
  return 1
}

case "$cmd" in
  start) peer_prepare "$dir"; xrdp_start "$dir" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
