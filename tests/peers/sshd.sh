#!/usr/bin/env bash
# OpenSSH's sshd on 127.0.0.1 with an Ed25519 host key and a throw-away user with a
# password, in several variants (one port each):
#   PORT         password and keyboard-interactive (one prompt) offered
#   PORT_KBD     keyboard-interactive only, one prompt ("Password: ")
#   PORT_PUBKEY  public key only
#   PORT_NOFWD   password, but every direct-tcpip channel is refused (PermitOpen)
#   PORT_KBD2    keyboard-interactive only, two prompts (password, then a second
#                "Password: " that takes any answer); a second sshd with its own host key
# Env: HOST PORT PORT_KBD PORT_PUBKEY PORT_NOFWD PORT_KBD2 PID PID2 USERNAME PASSWORD
#      HOSTKEY_SHA256 HOSTKEY_MD5 HOSTKEY2_SHA256 (fingerprints as ssh-keygen prints them,
#      without the "SHA256:"/"MD5:" prefix) CLIENT_KEY (a private key that logs in as the
#      user, for `ssh -L`) LOG (the first sshd's log).
#
# Needs root: the user is made with useradd/chpasswd and each sshd gets a PAM service of
# its own (/etc/pam.d/<name>, named after the sshd binary's link name). Names carry a hash
# of the state folder, so runs in different build folders never share a user or a PAM
# file; a start after an interrupted run reuses what that run left and sets a new
# password. Changes to /etc/passwd are serialised with a lock.
. "$(dirname "$0")/lib.sh"
cmd=$1 dir=$2; shift 2
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac  # sshd runs only from absolute paths

tag=$(printf '%s' "$dir" | sha1sum | cut -c1-8)
user="qlssh$tag"
pam1="qlsshd$tag"
pam2="qlsshd${tag}k2"
lock=/run/lock/quenlo-test-users.lock

with_user_lock() { mkdir -p /run/lock; flock -w 120 "$lock" "$@"; }

sshd_users_remove() {
  local i
  # A connection's own sshd process may still be finishing: userdel refuses while it runs.
  for i in $(seq 1 100); do pgrep -u "$user" >/dev/null 2>&1 || break; sleep 0.1; done
  if getent passwd "$user" >/dev/null; then
    with_user_lock userdel "$user" >/dev/null 2>&1 || true
  fi
  rm -f "/etc/pam.d/$pam1" "/etc/pam.d/$pam2"
}

write_pam() {  # write_pam NAME SECOND_PROMPT(0|1)
  local f="/etc/pam.d/$1"
  {
    echo "# Quenlo test sshd ($dir); removed when the peer stops"
    echo "auth     required pam_unix.so nodelay"
    [ "$2" = 1 ] && echo "auth     required pam_stress.so"
    echo "account  required pam_unix.so"
    echo "session  required pam_permit.so"
    echo "password required pam_deny.so"
  } > "$f.tmp.$$"
  mv -f "$f.tmp.$$" "$f"
}

write_config() {  # write_config FILE HOSTKEY PIDFILE PASSWORD(yes|no) PORTS...
  local f=$1 key=$2 pidfile=$3 password=$4; shift 4
  {
    echo "ListenAddress 127.0.0.1"
    local p
    for p in "$@"; do echo "Port $p"; done
    echo "HostKey $key"
    echo "PidFile $pidfile"
    echo "UsePAM yes"
    echo "PasswordAuthentication $password"
    echo "KbdInteractiveAuthentication yes"
    echo "PubkeyAuthentication yes"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "StrictModes no"
    echo "AllowUsers $user"
    echo "PermitRootLogin no"
    echo "AllowTcpForwarding yes"
    echo "X11Forwarding no"
    echo "PrintMotd no"
    echo "MaxStartups 200"
    echo "LoginGraceTime 120"
    echo "LogLevel VERBOSE"
  } > "$f"
}

all_listen() {  # all_listen PID PORTS...
  local pid=$1 p; shift
  for p in "$@"; do wait_listen "$pid" "$p" || return 1; done
}

fingerprint() {  # fingerprint KEYFILE HASH -> the fingerprint without its "HASH:" prefix
  ssh-keygen -l -E "$2" -f "$1" | awk '{print $2}' | sed 's/^[A-Z0-9]*://'
}

case "$cmd" in
  start)
    peer_prepare "$dir"
    [ "$(id -u)" = 0 ] || { echo "sshd peer: needs root (useradd, /etc/pam.d)" >&2; exit 1; }
    mkdir -p /run/sshd
    chmod 755 "$dir"
    pass=$(peer_password)$(peer_password)
    if ! getent passwd "$user" >/dev/null; then
      with_user_lock useradd -M -N -g nogroup -d /nonexistent -s /bin/sh -c "Quenlo SSH test user" "$user"
    fi
    printf '%s:%s\n' "$user" "$pass" | with_user_lock chpasswd
    write_pam "$pam1" 0
    write_pam "$pam2" 1
    ssh-keygen -q -t ed25519 -N '' -C quenlo-test -f "$dir/hostkey"
    ssh-keygen -q -t ed25519 -N '' -C quenlo-test -f "$dir/hostkey2"
    ssh-keygen -q -t ed25519 -N '' -C quenlo-test -f "$dir/client_key"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    chmod 644 "$dir/authorized_keys"
    # The PAM service is the name sshd runs under: a link per variant.
    mkdir -p "$dir/sbin"
    ln -sf /usr/sbin/sshd "$dir/sbin/$pam1"
    ln -sf /usr/sbin/sshd "$dir/sbin/$pam2"
    ok=0
    for attempt in 1 2 3 4 5; do
      p=$(free_port); pk=$(free_port); pp=$(free_port); pn=$(free_port); p2=$(free_port)
      write_config "$dir/sshd_config" "$dir/hostkey" "$dir/sshd.pid" yes "$p" "$pk" "$pp" "$pn"
      {
        echo "Match LocalPort $pk"
        echo "  PasswordAuthentication no"
        echo "Match LocalPort $pp"
        echo "  PasswordAuthentication no"
        echo "  KbdInteractiveAuthentication no"
        echo "Match LocalPort $pn"
        echo "  PermitOpen 127.0.0.1:1"
      } >> "$dir/sshd_config"
      write_config "$dir/sshd2_config" "$dir/hostkey2" "$dir/sshd2.pid" no "$p2"
      peer_spawn "$dir" sshd.log "$dir/sbin/$pam1" -D -e -f "$dir/sshd_config"
      pid=$PEER_PID
      peer_spawn "$dir" sshd2.log "$dir/sbin/$pam2" -D -e -f "$dir/sshd2_config"
      pid2=$PEER_PID
      if all_listen "$pid" "$p" "$pk" "$pp" "$pn" && all_listen "$pid2" "$p2"; then ok=1; break; fi
      echo "peer: sshd did not take its ports (attempt $attempt); retrying" >&2
      peer_stop "$dir" || true
    done
    [ "$ok" = 1 ] || exit 1
    peer_env "$dir" HOST=127.0.0.1 "PORT=$p" "PORT_KBD=$pk" "PORT_PUBKEY=$pp" "PORT_NOFWD=$pn" \
      "PORT_KBD2=$p2" "PID=$pid" "PID2=$pid2" "USERNAME=$user" "PASSWORD=$pass" \
      "HOSTKEY_SHA256=$(fingerprint "$dir/hostkey.pub" sha256)" \
      "HOSTKEY_MD5=$(fingerprint "$dir/hostkey.pub" md5)" \
      "HOSTKEY2_SHA256=$(fingerprint "$dir/hostkey2.pub" sha256)" \
      "CLIENT_KEY=$dir/client_key" "LOG=$dir/sshd.log"
    ;;
  stop)
    rc=0
    peer_stop "$dir" || rc=1
    sshd_users_remove
    exit $rc
    ;;
  *) echo "usage: $0 start|stop STATEDIR" >&2; exit 2 ;;
esac
