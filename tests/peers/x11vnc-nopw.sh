#!/usr/bin/env bash
# x11vnc without a password on its own Xvfb (800x600x24) showing the fixed test picture.
# Env: HOST PORT PID XVFB_PID DISPLAY WIDTH HEIGHT DEPTH PICTURE.
# Read the live screen with:  xwd -root -silent -display "$DISPLAY"
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/x11vnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; x11vnc_start "$dir" nopw "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
