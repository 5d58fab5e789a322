#!/usr/bin/env bash
# FreeRDP's shadow server with network-level authentication (a user of its own SAM file)
# showing the fixed test picture on its own Xvfb (1024x768x24).
# Env: HOST PORT PID DISPLAY WIDTH HEIGHT PICTURE CERT SECURITY STATE USERNAME PASSWORD.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/rdp-shadow-common.sh"
shadow_main nla "$@"
