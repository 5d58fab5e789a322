#!/usr/bin/env bash
# A private Xvnc (no authentication, the fixed test picture) for the session tests, which
# move its pointer and type on it. Env: HOST PORT PID DISPLAY WIDTH HEIGHT DEPTH PICTURE.
PEERS=$(cd "$(dirname "$0")/../../peers" && pwd)
. "$PEERS/lib.sh"
. "$PEERS/xvnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"; xvnc_start "$dir" None "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
