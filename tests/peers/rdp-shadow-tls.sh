#!/usr/bin/env bash
# FreeRDP's shadow server (TLS, no login) showing the fixed test picture on its own Xvfb
# (1024x768x24). Env: HOST PORT PID DISPLAY WIDTH HEIGHT PICTURE CERT SECURITY STATE.
#   rdp-shadow-tls.sh start|stop STATEDIR [PORT]; renew STATEDIR gives it a new certificate.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/rdp-shadow-common.sh"
shadow_main tls "$@"
