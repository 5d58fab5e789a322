#!/usr/bin/python3
"""SSH servers on 127.0.0.1 that take the login and the direct-tcpip channel, then send
nothing through the channel, only packets that carry no data, as fast as they can:

  IGNORE_PORT  SSH_MSG_IGNORE packets (of 1 to 32 KiB)
  DEBUG_PORT   SSH_MSG_DEBUG packets
  WINDOW_PORT  SSH_MSG_CHANNEL_WINDOW_ADJUST packets for the channel (adding nothing)

and one that relays a little among its flood:

  IGNORE_DATA_PORT  SSH_MSG_IGNORE packets as on IGNORE_PORT, and after every 16 of them
                    (about 256 KiB) a line through the channel: "line 0\n", "line 1\n"...

Each flood goes on until the client goes away. Logins: USERNAME with PASSWORD (password
authentication only). The host key is an ECDSA P-256 key made at start.

Usage: ssh-flood.py USERNAME PASSWORD  (prints NAME=VALUE lines, then READY)
"""
import base64
import hashlib
import os
import socket
import sys
import threading

import paramiko
from paramiko.common import cMSG_CHANNEL_WINDOW_ADJUST, cMSG_DEBUG
from paramiko.message import Message

USERNAME, PASSWORD = sys.argv[1], sys.argv[2]
HOST_KEY = paramiko.ECDSAKey.generate(bits=256)


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == USERNAME and password == PASSWORD:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        return paramiko.OPEN_SUCCEEDED


def ignore(transport, channel, i):
    transport.send_ignore(1024 * (1 + i % 32))


def debug(transport, channel, i):
    m = Message()
    m.add_byte(cMSG_DEBUG)
    m.add_boolean(False)
    m.add_string("A server that only talks to itself, message %d." % i)
    m.add_string("")
    transport._send_user_message(m)


def window(transport, channel, i):
    m = Message()
    m.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
    m.add_int(channel.remote_chanid)
    m.add_int(0)
    transport._send_user_message(m)


def ignore_with_lines(transport, channel, i):
    ignore(transport, channel, i)
    if i % 16 == 15:
        channel.sendall(b"line %d\n" % (i // 16))


def serve(conn, flood):
    transport = paramiko.Transport(conn)
    try:
        transport.add_server_key(HOST_KEY)
        transport.start_server(server=Server())
        channel = transport.accept(120)
        if channel is None:
            return
        i = 0
        while transport.is_active():
            flood(transport, channel, i)
            i += 1
    except (EOFError, OSError, paramiko.SSHException):
        pass
    finally:
        transport.close()
        conn.close()


def listen(flood):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)

    def accept_loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, flood), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return s.getsockname()[1]


def main():
    ports = {"IGNORE_PORT": listen(ignore), "DEBUG_PORT": listen(debug), "WINDOW_PORT": listen(window),
             "IGNORE_DATA_PORT": listen(ignore_with_lines)}
    for name, port in ports.items():
        print("%s=%d" % (name, port), flush=True)
    fingerprint = base64.b64encode(hashlib.sha256(HOST_KEY.asbytes()).digest()).decode().rstrip("=")
    print("HOSTKEY_SHA256=%s" % fingerprint, flush=True)
    print("READY", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
