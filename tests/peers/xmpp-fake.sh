#!/usr/bin/env bash
# Fake XMPP servers that the client must refuse (see xmpp-fake.py): one that offers no
# STARTTLS, and one whose certificate (signed by this peer's test CA) names another host,
# reached through STARTTLS or with TLS from the first byte.
# Env: HOST NOSTARTTLS_PORT WRONGNAME_PORT WRONGNAME_TLS_PORT RECORD CA_FILE DOMAIN PID
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2

fake_start() {
  local dir=$1 here
  here=$(cd "$(dirname "$0")" && pwd)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=Quenlo fake XMPP CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=wrong.example" 2>/dev/null
  printf 'subjectAltName=DNS:wrong.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 3 -out "$dir/server.pem" -extfile "$dir/server.ext" 2>/dev/null
  peer_spawn "$dir" fake.log /usr/bin/python3 -u "$here/xmpp-fake.py" "$dir" "$dir/server.pem" "$dir/server.key"
  wait_ready "$dir/fake.log" "$PEER_PID" || return 1
  local kv=() line
  while read -r line; do
    case "$line" in *_PORT=*|RECORD=*) kv+=("$line") ;; esac
  done < "$dir/fake.log"
  peer_env "$dir" HOST=127.0.0.1 DOMAIN=localhost "CA_FILE=$dir/ca.pem" "PID=$PEER_PID" "${kv[@]}"
}

case "$cmd" in
  start) peer_prepare "$dir"; fake_start "$dir" ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
