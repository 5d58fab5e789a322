#!/usr/bin/env bash
# An avahi daemon for the Bonjour tests, never on a real network: it runs in a network
# namespace of its own that has only the loopback interface, on a private D-Bus system bus,
# with its own /run/avahi-daemon. Clients reach it through the bus:
#   DBUS_SYSTEM_BUS_ADDRESS=$BUS avahi-publish -s "Name" _rfb._tcp 5900 key=value
# Env: BUS (the bus address), NETNS (the namespace), PID (the daemon). Needs root.
PEERS=$(cd "$(dirname "$0")" && pwd)
. "$PEERS/lib.sh"
cmd=$1 dir=$2; shift 2

mdns_start() {
  local dir=$1
  peer_prepare "$dir"
  local ns="quenlo-mdns-$$-$RANDOM$RANDOM"
  ip netns add "$ns"
  echo "$ns" > "$dir/netns"
  ip netns exec "$ns" ip link set lo up

  # A system bus of our own: the stock policy, listening on a socket in the state folder.
  sed -e "s|<listen>.*</listen>|<listen>unix:path=$dir/system_bus_socket</listen>|" \
      -e '/<user>/d' -e '/<pidfile>/d' -e '/<includedir>/d' -e '/<servicedir>/d' \
      -e "s|</busconfig>|<includedir>/usr/share/dbus-1/system.d</includedir><includedir>/etc/dbus-1/system.d</includedir></busconfig>|" \
      /usr/share/dbus-1/system.conf > "$dir/system.conf"
  peer_spawn "$dir" dbus.log dbus-daemon --config-file="$dir/system.conf" --nofork
  wait_file "$dir/system_bus_socket" 60 "$PEER_PID" || { cat "$dir/dbus.log" >&2; return 1; }
  local bus="unix:path=$dir/system_bus_socket"

  cat > "$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
CONF
  # ip netns exec gives the daemon a private mount namespace: a tmpfs over its run folder
  # keeps its pid file and socket apart from any other daemon on the machine.
  peer_spawn "$dir" avahi.log env DBUS_SYSTEM_BUS_ADDRESS="$bus" ip netns exec "$ns" sh -c \
    'mkdir -p /run/avahi-daemon && mount -t tmpfs quenlo-mdns /run/avahi-daemon &&
     exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' sh "$dir/avahi.conf"
  local pid=$PEER_PID i state=""
  for i in $(seq 1 $((200 * PEER_TIME_FACTOR))); do
    pid_alive "$pid" || { echo "peer: avahi-daemon exited" >&2; return 1; }
    state=$(DBUS_SYSTEM_BUS_ADDRESS="$bus" dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / \
              org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '{print $2}') || true
    [ "$state" = 2 ] && break
    sleep 0.1
  done
  [ "$state" = 2 ] || { echo "peer: avahi-daemon did not start (state '$state')" >&2; return 1; }
  peer_env "$dir" "BUS=$bus" "NETNS=$ns" "PID=$pid"
}

mdns_stop() {
  local dir=$1 rc=0
  peer_stop "$dir" || rc=$?
  if [ -f "$dir/netns" ]; then
    ip netns delete "$(cat "$dir/netns")" 2>/dev/null || true
    rm -f "$dir/netns"
  fi
  return $rc
}

case "$cmd" in
  start) mdns_start "$dir" ;;
  stop) mdns_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
