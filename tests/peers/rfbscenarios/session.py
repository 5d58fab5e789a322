"""Scenarios for the session controller: logins whose outcome the record must learn, the
order of input events after an Apple login, and servers that misbehave after the first
update (a message type no RFB version defines, a screen resized to nothing)."""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers.algorithms import AES

from rfbtestserver import Closed, apple_dh, plain_session, rect, scenario, update


@scenario("apple-only")
def _apple_only(conn):
    """RFB 3.8 offering only the Apple login: a client that wants the VNC password gives up
    (and should ask for the Mac login next time)."""
    conn.version()
    conn.send(bytes([1, 30]))
    conn.wait_close()


def _input_events(conn):
    """Reads client messages until the client goes, keeping the input events in order as
    stats "input": "key <down> <keysym>", "pointer <mask> <x> <y>", or the same with
    "apple " in front for the encrypted ones (decrypted with the session key)."""
    dec = lambda b: (lambda d: d.update(b) + d.finalize())(Cipher(AES(conn.aes_key), modes.ECB()).decryptor())
    events = []
    answered = False
    try:
        while True:
            t = conn.u8()
            if t == 0:
                conn.client_pf = conn.recv_exact(19)[3:19]
            elif t == 2:
                n = struct.unpack(">xH", conn.recv_exact(3))[0]
                conn.encodings = list(struct.unpack(">%di" % n, conn.recv_exact(4 * n)))
            elif t == 3:
                conn.recv_exact(9)
                conn.send(conn.raw_update() if not answered else struct.pack(">BxH", 0, 0))
                answered = True
            elif t == 4:
                down, key = struct.unpack(">BxxI", conn.recv_exact(7))
                events.append("key %d %x" % (down, key))
            elif t == 5:
                mask, x, y = struct.unpack(">BHH", conn.recv_exact(5))
                events.append("pointer %d %d %d" % (mask, x, y))
            elif t == 0x10:
                kind = conn.u8()
                block = dec(conn.recv_exact(16))
                if kind == 1:
                    events.append("apple key %d %d" % (block[1], struct.unpack(">H", block[14:16])[0]))
                else:
                    x, y = struct.unpack(">HH", block[12:16])
                    events.append("apple pointer %d %d %d" % (block[11], x, y))
            elif t in (9, 13):  # Apple continuous updates, monitor selection
                conn.recv_exact(15 if t == 9 else 7)
            else:
                raise Closed()
            if t in (4, 5, 0x10):
                conn.stats.set(conn.name, "input", events)
    except (Closed, OSError):
        pass


@scenario("dh-889-input")
def _dh_input(conn):
    """The Apple login; afterwards the input events as they arrive (see _input_events)."""
    conn.version(b"RFB 003.889\n")
    conn.offer([30])
    user, pw, _ = apple_dh(conn)
    if user != conn.settings.username or pw != conn.settings.password:
        conn.count("bad_credentials")
        conn.result(False)
        return
    conn.result(True)
    conn.client_init()
    conn.server_init(b"Apple input")
    conn.count("logins")
    _input_events(conn)


@scenario("unknown-message")
def _unknown_message(conn):
    """A message type no RFB version defines (4) right after the first update."""
    plain_session(conn, [lambda c: c.raw_update(), b"\x04" + bytes(16)])


@scenario("resize-empty")
def _resize_empty(conn):
    """The first update, then an update that changes the screen to 0 x 0."""
    plain_session(conn, [lambda c: c.raw_update(), update(rect(0, 0, 0, 0, -223))])

