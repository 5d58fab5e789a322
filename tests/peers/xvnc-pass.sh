#!/usr/bin/env bash
# TigerVNC Xvnc with VNC authentication (a password file made by vncpasswd -f),
# 800x600x24, showing the fixed test picture. Env as xvnc-none plus PASSWORD.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/xvnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; xvnc_start "$dir" VncAuth "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
