#!/usr/bin/env bash
# x11vnc without a password that runs an accept command (x11vnc -accept) for every client
# right after its greeting, before it offers the security types, and does nothing else
# while the command runs. The command stands for the person at the computer: it answers
# after SECONDS, yes (exit 0: x11vnc goes on with the handshake) or no (exit 1: x11vnc
# drops the connection). On its own Xvfb (800x600x24) with the fixed test picture.
#   x11vnc-accept.sh start STATEDIR SECONDS yes|no
# Env as x11vnc-nopw.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/x11vnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start)
    seconds=$1 answer=$2
    [[ "$seconds" =~ ^[0-9]+$ ]] || { echo "peer: SECONDS must be a number" >&2; exit 2; }
    case "$answer" in yes) code=0 ;; no) code=1 ;; *) echo "peer: answer yes or no" >&2; exit 2 ;; esac
    peer_prepare "$dir"
    x11vnc_start "$dir" nopw -accept "sleep $seconds; exit $code" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start STATEDIR SECONDS yes|no | stop STATEDIR" >&2; exit 2 ;;
esac
