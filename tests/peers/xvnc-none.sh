#!/usr/bin/env bash
# TigerVNC Xvnc without authentication (security type None), 800x600x24, showing the
# fixed test picture. Env: HOST PORT PID DISPLAY WIDTH HEIGHT DEPTH PICTURE SECURITY.
# Read the live screen with:  xwd -root -silent -display "$DISPLAY"
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/xvnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; xvnc_start "$dir" None "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
