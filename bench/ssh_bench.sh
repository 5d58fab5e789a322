#!/usr/bin/env bash
# SSH tunnel benchmark: starts the test harness's sshd (needs root, like the tests), runs
# ssh_bench against it (full-screen update throughput direct, through our tunnel and
# through `ssh -L`), and stops the sshd by process id.
#
#   bench/ssh_bench.sh TOOLS_DIR [SECONDS [REPEATS]]
#     TOOLS_DIR  where ssh_bench was built (the bench build folder)
#     SECONDS    measuring time per road and repeat, default 4
#     REPEATS    repeats taking the two SSH roads in turn, default 5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "${1:?usage: ssh_bench.sh TOOLS_DIR [SECONDS [REPEATS]]}" && pwd)
secs=${2:-4}
repeats=${3:-5}
state="$tools/ssh-bench-peer/sshd"
mkdir -p "$(dirname "$state")"
stop() { bash "$here/../tests/peers/sshd.sh" stop "$state" >/dev/null 2>&1 || true; }
trap stop EXIT
bash "$here/../tests/peers/sshd.sh" start "$state" >/dev/null
home="$tools/ssh-bench-home"  # never the user's own settings
rm -rf "$home" && mkdir -p "$home"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  QUENLO_RESOURCE_DIR="$here/../resources" QUENLO_PEER_DIR="$(dirname "$state")" "$tools/ssh_bench" "$secs" "$repeats"
