# shellcheck shell=bash
# Starts x11vnc on an Xvfb of its own for the x11vnc-* peers. Sourced after lib.sh.
#   x11vnc_start STATEDIR nopw|pass [ARGS...]
# Xvfb picks a free display itself (-displayfd); the RFB port is chosen here and, should
# another process take it first, chosen again. Draws the test picture and writes the env.
# With -accept among ARGS only that command may run, and the start does not connect to see
# that x11vnc answers (x11vnc would run the command for that connection too, doing nothing
# else meanwhile): it waits until x11vnc listens.
x11vnc_start() {
  local dir=$1 mode=$2; shift 2
  local geometry=800x600 depth=24 port attempt pass="" auth=(-nopw) cmds=(-nocmds) ready=wait_listen a
  for a in "$@"; do
    if [ "$a" = -accept ]; then cmds=(-allowedcmds accept) ready=x11vnc_wait_bound; fi
  done
  start_xvfb "$dir" "${geometry}x${depth}"
  peer_paint "$dir" "$X_DISPLAY"
  if [ "$mode" = pass ]; then
    pass=$(peer_password)
    x11vnc -storepasswd "$pass" "$dir/passwd" >/dev/null 2>&1
    chmod 600 "$dir/passwd"
    auth=(-rfbauth "$dir/passwd")
  fi
  local xpid=$X_PID
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    peer_spawn "$dir" x11vnc.log x11vnc -display ":$X_DISPLAY" -rfbport "$port" -localhost \
      -listen 127.0.0.1 "${auth[@]}" -forever -shared -noxdamage -nocursor -quiet -norc "${cmds[@]}" \
      -nossl -noipv6 "$@"
    if "$ready" "$PEER_PID" "$port"; then
      local kv=(HOST=127.0.0.1 "PORT=$port" "PID=$PEER_PID" "XVFB_PID=$xpid"
                "DISPLAY=:$X_DISPLAY" "WIDTH=${geometry%x*}" "HEIGHT=${geometry#*x}"
                "DEPTH=$depth" "PICTURE=$dir/picture.ppm")
      [ -z "$pass" ] || kv+=("PASSWORD=$pass")
      peer_env "$dir" "${kv[@]}"
      return 0
    fi
    echo "peer: x11vnc did not take port $port (attempt $attempt); retrying" >&2
    kill "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
  done
  return 1
}

# x11vnc_wait_bound PID PORT: as wait_listen, without connecting.
x11vnc_wait_bound() {
  local pid=$1 port=$2 i
  for i in $(seq 1 $((600 * PEER_TIME_FACTOR))); do
    pid_alive "$pid" || { echo "peer: process $pid exited before listening on port $port" >&2; return 1; }
    port_owner_is "$pid" "$port" && return 0
    sleep 0.1
  done
  echo "peer: process $pid did not listen on port $port within $((60 * PEER_TIME_FACTOR))s" >&2
  return 1
}
