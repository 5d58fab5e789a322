#!/usr/bin/env bash
# Hostile SSH servers (see ssh-flood.py, on paramiko): each takes the password login and
# the direct-tcpip channel, then floods the client with packets that carry no data
# (SSH_MSG_IGNORE, SSH_MSG_DEBUG, window adjusts of nothing) and never relays a byte; one
# more sends a line through the channel now and then among its SSH_MSG_IGNORE flood.
# Env: HOST IGNORE_PORT DEBUG_PORT WINDOW_PORT IGNORE_DATA_PORT USERNAME PASSWORD HOSTKEY_SHA256 (as
#      ssh-keygen prints it, without "SHA256:") PID
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

flood_start() {
  local dir=$1 here password
  here=$(cd "$(dirname "$0")" && pwd)
  password=$(peer_password)
  peer_spawn "$dir" flood.log /usr/bin/python3 -u "$here/ssh-flood.py" tester "$password"
  wait_ready "$dir/flood.log" "$PEER_PID" || return 1
  local kv=() line
  while read -r line; do
    case "$line" in *_PORT=*|HOSTKEY_SHA256=*) kv+=("$line") ;; esac
  done < "$dir/flood.log"
  peer_env "$dir" HOST=127.0.0.1 USERNAME=tester "PASSWORD=$password" "PID=$PEER_PID" "${kv[@]}"
}

case "$cmd" in
  start) peer_prepare "$dir"; flood_start "$dir" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
