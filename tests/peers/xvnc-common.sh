# shellcheck shell=bash
# Starts TigerVNC's Xvnc for the xvnc-* peers. Sourced after lib.sh.
# XVNC_GEOMETRY sets the screen size (800x600 when unset).
#   xvnc_start STATEDIR SECURITY [ARGS...]   SECURITY: None or VncAuth
# Wrong passwords from many tests never black-list the shared peers (ARGS may set
# -BlacklistThreshold again: the last value wins).
# Xvnc picks a free display itself (-displayfd); the RFB port is chosen here and, should
# another process take it first, chosen again. Draws the test picture and writes the env.
xvnc_start() {
  local dir=$1 sec=$2; shift 2
  local geometry=${XVNC_GEOMETRY:-800x600} depth=24 port attempt pass="" extra=()
  if [ "$sec" = VncAuth ]; then
    pass=$(peer_password)
    printf '%s\n' "$pass" | vncpasswd -f > "$dir/passwd"
    chmod 600 "$dir/passwd"
    extra=(-rfbauth "$dir/passwd")
  fi
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    peer_start_x "$dir" xvnc.log Xvnc -rfbport "$port" -localhost -interface 127.0.0.1 \
      -SecurityTypes "$sec" "${extra[@]}" -geometry "$geometry" -depth "$depth" \
      -nolisten tcp -noreset -AlwaysShared -BlacklistThreshold 1000 "$@" || { peer_stop "$dir" || true; continue; }
    if wait_listen "$X_PID" "$port"; then
      peer_paint "$dir" "$X_DISPLAY"
      local kv=(HOST=127.0.0.1 "PORT=$port" "PID=$X_PID" "DISPLAY=:$X_DISPLAY"
                "WIDTH=${geometry%x*}" "HEIGHT=${geometry#*x}" "DEPTH=$depth"
                "PICTURE=$dir/picture.ppm" "SECURITY=$sec")
      [ -z "$pass" ] || kv+=("PASSWORD=$pass")
      peer_env "$dir" "${kv[@]}"
      return 0
    fi
    echo "peer: Xvnc did not take port $port (attempt $attempt); retrying" >&2
    peer_stop "$dir" || true
  done
  return 1
}
