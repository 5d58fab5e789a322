#!/usr/bin/env bash
# prosody on 127.0.0.1 with a throwaway configuration: the XMPP domain "localhost", a
# test CA and a server certificate (localhost, 127.0.0.1) made at start, a STARTTLS port
# and a port with TLS from the first byte, encryption required, and two accounts: the
# user's and an outsider's. "restart STATEDIR [SECONDS]" stops it and starts it again as it
# was, after staying away that long.
# Env: HOST PORT (STARTTLS) TLS_PORT (direct TLS) PID DOMAIN CA_FILE USER USER_JID
#      USER_PASSWORD OUTSIDER OUTSIDER_JID OUTSIDER_PASSWORD
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

prosody_certs() {
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
    -keyout "$d/ca.key" -out "$d/ca.pem" -subj "/CN=Quenlo XMPP test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > "$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 3 -out "$d/server.pem" -extfile "$d/server.ext" 2>/dev/null
  rm -f "$d/ca.key" "$d/server.csr"
}

prosody_start() {
  local dir=$1 attempt port tls_port
  # prosody runs as its own user, which may not reach the build tree (a checkout under
  # /root, say): its configuration, certificates and data live in a folder of their own.
  local work
  work=$(mktemp -d /tmp/quenlo-prosody.XXXXXX)
  chmod 755 "$work"
  echo "$work" > "$dir/workdir"
  mkdir -p "$work/certs" "$work/data" "$work/plugins"
  cp "$(dirname "$0")/prosody-multichild.lua" "$work/plugins/mod_quenlo_multichild.lua"
  chmod 644 "$work/plugins/mod_quenlo_multichild.lua"
  prosody_certs "$work/certs"
  local user=quenlo outsider=stranger
  local upass opass turn_secret turn_port
  turn_secret=$(tr -dc 'a-zA-Z0-9' < /dev/urandom | head -c 24 || true)
  upass=$(tr -dc 'a-zA-Z0-9' < /dev/urandom | head -c 16 || true)
  opass=$(tr -dc 'a-zA-Z0-9' < /dev/urandom | head -c 16 || true)
  for attempt in 1 2 3 4 5; do
    port=$(free_port); tls_port=$(free_port); turn_port=$(free_port)
    [ "$port" != "$tls_port" ] && [ "$turn_port" != "$port" ] && [ "$turn_port" != "$tls_port" ] || continue
    cat > "$work/prosody.cfg.lua" <<CFG
pidfile = "$work/data/prosody.pid"
data_path = "$work/data"
interfaces = { "127.0.0.1" }
c2s_ports = { $port }
c2s_direct_tls_ports = { $tls_port }
s2s_ports = { }
plugin_paths = { "$work/plugins" }
modules_enabled = { "roster"; "saslauth"; "tls"; "disco"; "ping"; "posix"; "turn_external"; "quenlo_multichild" }
turn_external_host = "127.0.0.1"
turn_external_port = $turn_port
turn_external_secret = "$turn_secret"
modules_disabled = { "s2s" }
c2s_require_encryption = true
allow_registration = false
authentication = "internal_hashed"
storage = "internal"
log = { info = "$work/data/prosody.log" }
ssl = { certificate = "$work/certs/server.pem"; key = "$work/certs/server.key" }
VirtualHost "localhost"
  ssl = { certificate = "$work/certs/server.pem"; key = "$work/certs/server.key" }
CFG
    chmod 644 "$work/prosody.cfg.lua"
    chown -R prosody:prosody "$work/data" "$work/certs"
    chmod 700 "$work/data"
    if [ "$attempt" = 1 ]; then
      setpriv --reuid=prosody --regid=prosody --init-groups \
        prosodyctl --config "$work/prosody.cfg.lua" register "$user" localhost "$upass" >> "$dir/prosodyctl.log" 2>&1
      setpriv --reuid=prosody --regid=prosody --init-groups \
        prosodyctl --config "$work/prosody.cfg.lua" register "$outsider" localhost "$opass" >> "$dir/prosodyctl.log" 2>&1
    fi
    peer_spawn "$dir" prosody.out setpriv --reuid=prosody --regid=prosody --init-groups \
      prosody --config "$work/prosody.cfg.lua" -F
    if wait_listen "$PEER_PID" "$port" && wait_listen "$PEER_PID" "$tls_port"; then
      peer_env "$dir" HOST=127.0.0.1 "PORT=$port" "TLS_PORT=$tls_port" "PID=$PEER_PID" DOMAIN=localhost \
        "CA_FILE=$work/certs/ca.pem" "USER=$user" "USER_JID=$user@localhost" "USER_PASSWORD=$upass" \
        "OUTSIDER=$outsider" "OUTSIDER_JID=$outsider@localhost" "OUTSIDER_PASSWORD=$opass" \
        "TURN_PORT=$turn_port" "TURN_SECRET=$turn_secret"
      return 0
    fi
    echo "peer: prosody did not listen on $port/$tls_port (attempt $attempt); retrying" >&2
    peer_stop "$dir" || true
  done
  return 1
}

# Stops the server and starts it again on the same ports, with the same configuration,
# certificates and accounts, after staying away DOWN seconds (default 0): a test's own
# prosody, to see what its clients do when the account server goes away and comes back.
# The env file gets the new PID.
prosody_restart() {
  local dir=$1 down=${2:-0} env work port tls_port saved
  env="$(dirname "$dir")/$(peer_name "$dir").env"
  [ -f "$dir/workdir" ] && [ -f "$env" ] || { echo "peer: no prosody running in $dir" >&2; return 1; }
  work=$(cat "$dir/workdir")
  port=$(sed -n 's/^PORT=//p' "$env"); tls_port=$(sed -n 's/^TLS_PORT=//p' "$env")
  saved=$(grep -v '^PID=' "$env")
  peer_stop "$dir"
  sleep "$down"
  peer_spawn "$dir" prosody.out setpriv --reuid=prosody --regid=prosody --init-groups \
    prosody --config "$work/prosody.cfg.lua" -F
  wait_listen "$PEER_PID" "$port" && wait_listen "$PEER_PID" "$tls_port" || return 1
  local lines
  mapfile -t lines <<< "$saved"
  peer_env "$dir" "${lines[@]}" "PID=$PEER_PID"
}

# Removes the private folder of an earlier start (after its server has stopped).
prosody_clean() {
  local dir=$1 work
  [ -f "$dir/workdir" ] || return 0
  work=$(cat "$dir/workdir")
  case "$work" in /tmp/quenlo-prosody.*) rm -rf "$work" ;; esac
  rm -f "$dir/workdir"
}

case "$cmd" in
  start)
    if [ -f "$dir/pids" ]; then peer_stop "$dir" || true; fi
    prosody_clean "$dir"
    peer_prepare "$dir"; prosody_start "$dir" ;;
  restart) prosody_restart "$dir" "${1:-0}" ;;
  stop) rc=0; peer_stop "$dir" || rc=$?; prosody_clean "$dir"; exit "$rc" ;;
  *) echo "usage: $0 start|restart|stop STATEDIR [DOWN-SECONDS]" >&2; exit 2 ;;
esac
