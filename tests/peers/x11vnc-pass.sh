#!/usr/bin/env bash
# x11vnc with VNC authentication (x11vnc -storepasswd) on its own Xvfb (800x600x24)
# showing the fixed test picture. Env as x11vnc-nopw plus PASSWORD.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/x11vnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; x11vnc_start "$dir" pass "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
