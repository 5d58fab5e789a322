#!/usr/bin/env bash
# Starts the peers the tunnel benchmark needs in a folder of their own, runs it, and
# stops them by process id.   tunnel.sh BUILD_BENCH_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peers=$(mktemp -d /tmp/quenlo-bench-peers.XXXXXX)
stop() {
  for p in companion xvnc-none coturn prosody; do
    [ -d "$peers/$p" ] && bash "$here/../tests/peers/$p.sh" stop "$peers/$p" || true
  done
  rm -rf "$peers"
}
trap stop EXIT
for p in prosody coturn xvnc-none companion; do
  bash "$here/../tests/peers/$p.sh" start "$peers/$p"
done
QUENLO_PEER_DIR=$peers "$1/tunnel_bench"
