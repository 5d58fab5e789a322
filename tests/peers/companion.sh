#!/usr/bin/env bash
# A companion-server stand-in (companion.py: slixmpp and libnice) signed in to the prosody
# peer's user account as a "prc" resource, announcing itself with the application's
# presence, answering wake and execute requests and relaying tunnels to the xvnc-none
# peer (VNC) and to a built-in echo service (RDP), with the coturn peer as its STUN and
# TURN server. Needs those three peers running. COMPANION_RESOURCE and
# COMPANION_FORCE_RELAY=1 change the resource and make it use relayed paths only;
# COMPANION_STREAM_KEY makes its VNC relay decrypt and encrypt the stream (a test that
# starts its own companion: STATEDIR next to prosody.env, e.g. $QUENLO_PEER_DIR/my-companion).
# Env: JID (its full JID) RESOURCE NICK OSTYPE SERVICES HOST_IPS ... (the values it
# announces) EVENTS (its JSON-lines record of what it received and served) PID.
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

companion_start() {
  local dir=$1 here penv
  here=$(cd "$(dirname "$0")" && pwd)
  penv="$(dirname "$dir")/prosody.env"
  [ -f "$penv" ] || { echo "peer: companion needs the prosody peer ($penv)" >&2; return 1; }
  local HOST PORT CA_FILE USER_JID USER_PASSWORD
  HOST=$(sed -n 's/^HOST=//p' "$penv"); PORT=$(sed -n 's/^PORT=//p' "$penv")
  CA_FILE=$(sed -n 's/^CA_FILE=//p' "$penv"); USER_JID=$(sed -n 's/^USER_JID=//p' "$penv")
  USER_PASSWORD=$(sed -n 's/^USER_PASSWORD=//p' "$penv")
  local resource=${COMPANION_RESOURCE:-prc-desk}
  local peers vnc_port turn_port turn_secret
  peers=$(dirname "$dir")
  vnc_port=$(sed -n 's/^PORT=//p' "$peers/xvnc-none.env" 2>/dev/null || true)
  turn_port=$(sed -n 's/^PORT=//p' "$peers/coturn.env" 2>/dev/null || true)
  turn_secret=$(sed -n 's/^SECRET=//p' "$peers/coturn.env" 2>/dev/null || true)
  export COMPANION_VNC_PORT="$vnc_port" COMPANION_TURN_PORT="$turn_port" COMPANION_TURN_SECRET="$turn_secret"
  export COMPANION_NICK="Test Desk" COMPANION_OSTYPE=linux COMPANION_SERVICES="vnc,rdp" \
    COMPANION_APPNAME="Quenlo Connect" COMPANION_APPVERSION=2.1 COMPANION_SSH_ENABLED=true \
    COMPANION_SSH_USERNAME=deskuser COMPANION_SSH_TUNNELPORT=22 COMPANION_SUPPORTS_DH=false \
    COMPANION_RDP_USERNAME='OFFICE\desk' COMPANION_VNC_VERSION=5.3 COMPANION_OS_VERSION=6.1 \
    COMPANION_AUTOMANAGE_VNC=false COMPANION_ENCRYPTION=true COMPANION_COLOR_SETTINGS=full \
    COMPANION_HOST_MAC=02:00:00:00:00:01 COMPANION_ROUTER_MAC=02:00:00:00:00:fe \
    COMPANION_HOST_ID=desk-0001 COMPANION_HOST_IPS="192.0.2.10;192.0.2.11"
  peer_spawn "$dir" companion.log /usr/bin/python3 -u "$here/companion.py" "$HOST" "$PORT" "$CA_FILE" \
    "$USER_JID" "$USER_PASSWORD" "$resource" "$dir/ready" "$dir/events.jsonl"
  local i
  for i in $(seq 1 $((900 * PEER_TIME_FACTOR))); do
    [ -s "$dir/ready" ] && break
    pid_alive "$PEER_PID" || { cat "$dir/companion.log" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$dir/ready" ] || { echo "peer: companion did not sign in" >&2; return 1; }
  peer_env "$dir" "PID=$PEER_PID" "JID=$(head -n1 "$dir/ready")" "RESOURCE=$resource" \
    "NICK=$COMPANION_NICK" "OSTYPE=$COMPANION_OSTYPE" "SERVICES=$COMPANION_SERVICES" \
    "APPNAME=$COMPANION_APPNAME" "SSH_USERNAME=$COMPANION_SSH_USERNAME" "RDP_USERNAME=$COMPANION_RDP_USERNAME" \
    "HOST_MAC=$COMPANION_HOST_MAC" "ROUTER_MAC=$COMPANION_ROUTER_MAC" "HOST_ID=$COMPANION_HOST_ID" \
    "HOST_IPS=$COMPANION_HOST_IPS" "EVENTS=$dir/events.jsonl" "VNC_PORT=$vnc_port"
}

case "$cmd" in
  start) peer_prepare "$dir"; companion_start "$dir" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
