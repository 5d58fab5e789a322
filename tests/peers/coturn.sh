#!/usr/bin/env bash
# coturn on 127.0.0.1 as the account server's STUN and TURN server: the port and the
# shared secret (time-limited credentials, as prosody hands them out) come from the
# prosody peer. Relayed ports are taken from a range of its own.
# Env: HOST PORT PID SECRET REALM
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

coturn_start() {
  local dir=$1 penv port secret
  penv="$(dirname "$dir")/prosody.env"
  [ -f "$penv" ] || { echo "peer: coturn needs the prosody peer ($penv)" >&2; return 1; }
  port=$(sed -n 's/^TURN_PORT=//p' "$penv"); secret=$(sed -n 's/^TURN_SECRET=//p' "$penv")
  local base=$((49200 + (RANDOM % 80) * 100))
  peer_spawn "$dir" coturn.log turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 \
    --listening-port="$port" --min-port="$base" --max-port=$((base + 99)) \
    --use-auth-secret --static-auth-secret="$secret" --realm=localhost --fingerprint \
    --no-tls --no-dtls --no-cli --allow-loopback-peers --no-multicast-peers \
    --pidfile="$dir/turnserver.pid" --log-file=stdout --simple-log
  local i
  for i in $(seq 1 $((100 * PEER_TIME_FACTOR))); do
    pid_alive "$PEER_PID" || { tail -n 20 "$dir/coturn.log" >&2; return 1; }
    if ss -lunH "sport = :$port" 2>/dev/null | grep -q .; then
      peer_env "$dir" HOST=127.0.0.1 "PORT=$port" "PID=$PEER_PID" "SECRET=$secret" REALM=localhost
      return 0
    fi
    sleep 0.1
  done
  echo "peer: coturn did not listen on $port" >&2
  return 1
}

case "$cmd" in
  start) peer_prepare "$dir"; coturn_start "$dir" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
