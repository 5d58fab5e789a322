#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own gnome-keyring-daemon (the
# Secret Service), whose login keyring is made afresh under $XDG_DATA_HOME and unlocked
# with a test password. Nothing reaches the user's session bus or keyring: the bus, the
# runtime folder and the keyring files are the run's own. The daemon is stopped by its
# process id afterwards.
#   with-private-keyring.sh [--new-account | --no-keyring] COMMAND [ARGS...]
# --new-account: the daemon runs without any keyring, as on a new account: the first item
#   stored makes it ask for a password for a new default keyring (a prompt that shows on
#   the display the bus's activation environment names; with none it fails at once, as
#   when the user dismisses it).
# --no-keyring: the bus alone, with no keyring daemon; one started on it by D-Bus
#   activation meanwhile is stopped at the end (and the command fails).
# The command sees QUENLO_TEST_PRIVATE_KEYRING=1, new-account or none.
set -euo pipefail
: "${XDG_DATA_HOME:?the test environment sets XDG_DATA_HOME}"
mode=1
case "${1:-}" in
  --new-account) mode=new-account; shift ;;
  --no-keyring) mode=none; shift ;;
esac
state=$(mktemp -d "${TMPDIR:-/tmp}/quenlo-keyring.XXXXXX")
trap 'rm -rf "$state"' EXIT
mkdir -m 0700 "$state/runtime"
rm -rf "$XDG_DATA_HOME/keyrings"

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# The process id of whoever owns the Secret Service's name on the bus, or nothing.
owner_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }'
}

inner() {
  local mode=$1 pid="" i rc=0
  shift
  if [ "$mode" != none ]; then
    local unlock=(--unlock)
    [ "$mode" = new-account ] && unlock=(--start)
    printf '%s' "quenlo-test-keyring" |
      gnome-keyring-daemon --foreground "${unlock[@]}" --components=secrets >"$state/daemon.log" 2>&1 &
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
  fi
  QUENLO_TEST_PRIVATE_KEYRING=$mode "$@" || rc=$?
  local owner=""
  [ -n "$pid" ] || owner=$(owner_pid || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  elif [ -n "$owner" ]; then
    echo "keyring: a keyring daemon was started on the bus (pid $owner)" >&2
    kill "$owner" 2>/dev/null || true
    rc=1
  fi
  return "$rc"
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi
export XDG_RUNTIME_DIR="$state/runtime"
unset DBUS_SESSION_BUS_ADDRESS
# Prompts show only where a test points the bus's activation environment at a display.
[ "$mode" = 1 ] || unset DISPLAY WAYLAND_DISPLAY
# dbus-run-session ends the private bus when the command returns.
dbus-run-session -- bash "$0" --inner "$mode" "$@"
