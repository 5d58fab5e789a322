#!/usr/bin/env bash
# Xvnc with VNC authentication for the tests of repeated wrong passwords: it offers
# VeNCrypt and VNC authentication, and marks a host as failing after 2 wrong passwords (so
# those tests never lock the shared xvnc-pass peer). Env as xvnc-pass.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/xvnc-common.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start) peer_prepare "$dir"
         xvnc_start "$dir" VncAuth -SecurityTypes VeNCrypt,VncAuth -BlacklistThreshold 2 \
           -BlacklistTimeout 30 "$@" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
