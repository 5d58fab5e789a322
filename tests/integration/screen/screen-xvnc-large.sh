#!/usr/bin/env bash
# A private Xvnc of 1920x1080 (no authentication, the fixed test picture) for the screen
# tests: a remote screen larger than the application's window, which the tests zoom, pan
# and click on. Env: HOST PORT PID DISPLAY WIDTH HEIGHT DEPTH PICTURE.
PEERS=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$PEERS/lib.sh"
. "$PEERS/xvnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; XVNC_GEOMETRY=1920x1080 xvnc_start "$dir" None "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
