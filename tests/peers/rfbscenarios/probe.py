"""Scenarios for the VNC probe: every message of the handshake arrives one byte at a time,
each byte in a TCP segment of its own."""
import socket
import struct
import time

from rfbtestserver import MODP_1024, scenario


def trickle(conn, data):
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for b in data:
        conn.send(bytes([b]))
        time.sleep(0.01)


@scenario("probe-split-889")
def _split_889(conn):
    """An Apple server (3.889) offering VNC and Apple logins, with generator 2."""
    trickle(conn, b"RFB 003.889\n")
    reply = conn.recv_exact(12)
    conn.stats.set(conn.name, "client_version", reply.decode("latin-1"))
    trickle(conn, bytes([2, 2, 30]))
    chosen = conn.u8()
    conn.stats.set(conn.name, "client_type", chosen)
    trickle(conn, struct.pack(">HH", 2, 128))
    conn.send(MODP_1024.to_bytes(128, "big") + (5).to_bytes(128, "big"))
    conn.wait_close()


@scenario("probe-split-37")
def _split_37(conn):
    """RFB 3.7 offering None and VNC password."""
    trickle(conn, b"RFB 003.007\n")
    reply = conn.recv_exact(12)
    conn.stats.set(conn.name, "client_version", reply.decode("latin-1"))
    trickle(conn, bytes([2, 1, 2]))
    conn.wait_close()
