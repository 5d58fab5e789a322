"""Scenarios for the display chooser: an Apple server (RFB 3.889, no login) that describes
its displays (pseudo-encoding 1105) with its first update, then answers requests and keeps
every select-monitor message as stats "select" (the 7 bytes after the type, in hex)."""
import struct

from rfbtestserver import Closed, PF_32, rect, scenario, update


def _summary(total_w, total_h, disp_w, disp_h, count):
    return struct.pack(">IHHHHIIH", 0, total_w, total_h, disp_w, disp_h, 0xFFFFFFFF, 0, count)


def _monitor(ident, top, left, bottom, right):
    values = struct.pack(">HHHH", 0, 0, 0, 0) + struct.pack(">HHHH", top, left, bottom, right)
    return bytes(16) + struct.pack(">I", ident) + values + bytes(4) + PF_32


def _serve(conn, summary, monitors):
    conn.width, conn.height = 64, 48
    conn.version(b"RFB 003.889\n")
    conn.offer([1])
    conn.result(True)
    conn.client_init()
    conn.server_init(b"Displays")
    conn.count("logins")
    described = rect(0, 0, conn.width, conn.height, 1105, summary + b"".join(monitors))
    selects = []
    sent = False
    try:
        while True:
            t = conn.u8()
            if t == 0:
                conn.client_pf = conn.recv_exact(19)[3:19]
                if not sent:  # an Apple client waits for the first update after its pixel format
                    sent = True
                    conn.send(update(described))
                    conn.send(conn.raw_update())
            elif t == 2:
                n = struct.unpack(">xH", conn.recv_exact(3))[0]
                conn.encodings = list(struct.unpack(">%di" % n, conn.recv_exact(4 * n)))
                conn.stats.set(conn.name, "encodings", conn.encodings)
            elif t == 3:
                conn.recv_exact(9)
                if sent:
                    conn.send(struct.pack(">BxH", 0, 0))
            elif t == 9:
                conn.recv_exact(15)
            elif t == 13:
                selects.append(conn.recv_exact(7).hex())
                conn.stats.set(conn.name, "select", selects)
            elif t == 4:
                conn.recv_exact(7)
            elif t == 5:
                conn.recv_exact(5)
            else:
                raise Closed()
    except (Closed, OSError):
        pass


@scenario("two-displays")
def _two_displays(conn):
    """Two displays side by side, 64 x 48 each; the second one's id reads as -2."""
    _serve(conn, _summary(128, 48, 64, 48, 2),
           [_monitor(0x0A0B0C0D, 0, 0, 48, 64), _monitor(0xFFFFFFFE, 0, 64, 48, 128)])


@scenario("displays-hostile")
def _displays_hostile(conn):
    """A count of 70 displays with 70 records, more than a client keeps; the records' edges
    are reversed (no area)."""
    _serve(conn, _summary(64, 48, 64, 48, 70), [_monitor(i, 48, 64, 0, 0) for i in range(70)])
