# shellcheck shell=bash
# FreeRDP's shadow server on an Xvfb of its own, for the rdp-shadow-* peers. Sourced after
# lib.sh.
#   shadow_start STATEDIR nla|tls [PORT]   starts Xvfb (1024x768x24, the fixed test picture,
#                                          an invisible pointer) and the shadow server
#   shadow_renew STATEDIR                  restarts the shadow server on the same port
#                                          with a newly made certificate
# nla: the server logs in a user of its own SAM file (USERNAME, PASSWORD in the env); tls:
# TLS without a login. The certificate (CERT) is made by the server itself at its first
# start, in STATEDIR/config/freerdp/shadow.
# Env: HOST PORT PID DISPLAY WIDTH HEIGHT PICTURE CERT SECURITY [USERNAME PASSWORD] XPID.

_shadow_launch() {
  local dir=$1 sec=$2 port=$3
  local args=(/bind-address:127.0.0.1 "/port:$port")
  if [ "$sec" = nla ]; then
    args+=(+auth /sec:nla "/sam-file:$dir/rdp.sam")
  else
    args+=(-auth /sec:tls)
  fi
  # The server keeps its certificate under XDG_CONFIG_HOME; HOME too stays in the state
  # folder.
  peer_spawn "$dir" shadow.log env HOME="$dir" XDG_CONFIG_HOME="$dir/config" DISPLAY=":$(cat "$dir/display")" \
    WLOG_LEVEL=WARN freerdp-shadow-cli "${args[@]}"
  SHADOW_PID=$PEER_PID
  echo "$SHADOW_PID" > "$dir/shadow.pid"
}

_shadow_env() {
  local dir=$1 sec=$2 port=$3
  local kv=(HOST=127.0.0.1 "PORT=$port" "PID=$SHADOW_PID" "XPID=$(cat "$dir/xpid")" "DISPLAY=:$(cat "$dir/display")"
            WIDTH=1024 HEIGHT=768 "PICTURE=$dir/picture.ppm" "CERT=$dir/config/freerdp/shadow/shadow.crt"
            "SECURITY=$sec" "STATE=$dir")
  [ "$sec" != nla ] || kv+=("USERNAME=$(cat "$dir/username")" "PASSWORD=$(cat "$dir/password")")
  peer_env "$dir" "${kv[@]}"
}

shadow_start() {
  local dir=$1 sec=$2 want_port=${3:-} port attempt
  start_xvfb "$dir" 1024x768x24
  echo "$X_DISPLAY" > "$dir/display"
  echo "$X_PID" > "$dir/xpid"
  peer_paint "$dir" "$X_DISPLAY"
  # An invisible pointer: the shadow server draws the pointer into the picture it sends.
  printf '#define e_width 8\n#define e_height 8\n#define e_x_hot 0\n#define e_y_hot 0\nstatic char e_bits[] = {\n 0, 0, 0, 0, 0, 0, 0, 0};\n' > "$dir/empty.xbm"
  DISPLAY=":$X_DISPLAY" xsetroot -cursor "$dir/empty.xbm" "$dir/empty.xbm"
  echo "$sec" > "$dir/security"
  if [ "$sec" = nla ]; then
    echo tester > "$dir/username"
    peer_password > "$dir/password"
    winpr-hash -u tester -p "$(cat "$dir/password")" -f sam > "$dir/rdp.sam"
  fi
  for attempt in 1 2 3 4 5; do
    port=${want_port:-$(free_port)}
    _shadow_launch "$dir" "$sec" "$port"
    if wait_listen "$SHADOW_PID" "$port" 20 && wait_file "$dir/config/freerdp/shadow/shadow.crt" 10 "$SHADOW_PID"; then
      echo "$port" > "$dir/port"
      _shadow_env "$dir" "$sec" "$port"
      return 0
    fi
    echo "peer: freerdp-shadow-cli did not take port $port (attempt $attempt); retrying" >&2
    kill "$SHADOW_PID" 2>/dev/null || true
    [ -z "$want_port" ] || return 1
  done
  return 1
}

shadow_renew() {
  local dir=$1 sec port pid i
  sec=$(cat "$dir/security")
  port=$(cat "$dir/port")
  pid=$(cat "$dir/shadow.pid")
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do pid_alive "$pid" || break; sleep 0.1; done
  rm -f "$dir/config/freerdp/shadow/shadow.crt" "$dir/config/freerdp/shadow/shadow.key"
  for i in $(seq 1 50); do
    _shadow_launch "$dir" "$sec" "$port"
    if wait_listen "$SHADOW_PID" "$port" 5 && wait_file "$dir/config/freerdp/shadow/shadow.crt" 10 "$SHADOW_PID"; then
      _shadow_env "$dir" "$sec" "$port"
      return 0
    fi
    kill "$SHADOW_PID" 2>/dev/null || true
    sleep 0.2  # the old listener may linger a moment
  done
  return 1
}

shadow_main() {
  local sec=$1 cmd=$2 dir=$3
  shift 3
  case "$cmd" in
    start) peer_prepare "$dir"; shadow_start "$dir" "$sec" "$@"; trap - EXIT ;;
    renew) shadow_renew "$dir" ;;
    stop) peer_stop "$dir" ;;
    *) echo "usage: $0 start|renew|stop STATEDIR [PORT]" >&2; exit 2 ;;
  esac
}
