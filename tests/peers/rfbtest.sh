#!/usr/bin/env bash
# Our own scriptable RFB server (rfbtestserver.py): one port per scenario on 127.0.0.1.
# Env: HOST, PID, USERNAME, PASSWORD, STATS (its counters, JSON) and PORT_<SCENARIO> for
# every scenario (upper case, '-' as '_'), e.g. PORT_DH_889.
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2
case "$cmd" in
  start)
    peer_prepare "$dir"
    user=tester
    pass=$(peer_password)
    peer_spawn "$dir" server.log python3 "$PEER_LIB_DIR/rfbtestserver.py" --state-dir "$dir" \
      --username "$user" --password "$pass" "$@"
    pid=$PEER_PID
    if ! wait_file "$dir/ports.env" 60 "$pid"; then
      cat "$dir/server.log" >&2 || true
      peer_stop "$dir" || true
      exit 1
    fi
    mapfile -t ports < "$dir/ports.env"
    first=${ports[0]#*=}
    wait_listen "$pid" "$first" || { cat "$dir/server.log" >&2; peer_stop "$dir" || true; exit 1; }
    peer_env "$dir" HOST=127.0.0.1 "PID=$pid" "USERNAME=$user" "PASSWORD=$pass" \
      "STATS=$dir/stats.json" "${ports[@]}"
    ;;
  stop) peer_stop "$dir" ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
