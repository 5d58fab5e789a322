#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon (the
# Secret Service), whose login keyring is made afresh under $XDG_DATA_HOME and unlocked
# with a test password. Nothing reaches the user's session bus or keyring: the bus, the
# runtime folder and the keyring files are the run's own. The command sees
# QUENLO_TEST_PRIVATE_KEYRING=1; the daemon is stopped by its process id afterwards.
#   with-private-keyring.sh COMMAND [ARGS...]
set -euo pipefail
: "${XDG_DATA_HOME:?the test environment sets XDG_DATA_HOME}"
state=$(mktemp -d "${TMPDIR:-/tmp}/quenlo-keyring.XXXXXX")
trap 'rm -rf "$state"' EXIT
mkdir -m 0700 "$state/runtime"
rm -rf "$XDG_DATA_HOME/keyrings"

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

inner() {
  local pid i
  printf '%s' "quenlo-test-keyring" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$state/daemon.log" 2>&1 &
  pid=$!
  for i in $(seq 1 600); do
    owned && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! owned; then
    cat "$state/daemon.log" >&2
    echo "keyring: gnome-keyring-daemon did not come up on the private bus" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  local rc=0
  QUENLO_TEST_PRIVATE_KEYRING=1 "$@" || rc=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return "$rc"
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi
export XDG_RUNTIME_DIR="$state/runtime"
unset DBUS_SESSION_BUS_ADDRESS
# dbus-run-session ends the private bus when the command returns.
dbus-run-session -- bash "$0" --inner "$@"
