"""The key events of an Apple session after the Apple login: plain KeyEvents (keysyms) and
the encrypted key events that carry a layout scancode, decrypted with the session key and
kept in the scenario's statistics as "keys": a list of "sym <down> <hex keysym>" and
"scan <down> <marker> <scancode>" entries, in the order they came."""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers.algorithms import AES

from rfbtestserver import Closed, apple_dh, scenario


@scenario("apple-keys")
def _apple_keys(conn):
    conn.version(b"RFB 003.889\n")
    conn.offer([30])
    got = apple_dh(conn)
    if not got or got[0] != conn.settings.username or got[1] != conn.settings.password:
        conn.result(False)
        return
    conn.count("logins")
    conn.result(True)
    conn.client_init()
    conn.server_init(b"Apple keys")
    keys = []
    sent = False

    def first_update():
        nonlocal sent
        conn.send(conn.raw_update() if not sent else struct.pack(">BxH", 0, 0))
        sent = True

    try:
        while True:
            t = conn.u8()
            if t == 0:  # SetPixelFormat; an Apple client with continuous updates asks no more
                conn.client_pf = conn.recv_exact(19)[3:19]
                if 1101 in conn.encodings and not sent:
                    first_update()
            elif t == 2:
                n = struct.unpack(">xH", conn.recv_exact(3))[0]
                conn.encodings = list(struct.unpack(">%di" % n, conn.recv_exact(4 * n)))
            elif t == 3:
                conn.recv_exact(9)
                first_update()
            elif t == 4:
                body = conn.recv_exact(7)
                keys.append("sym %d %x" % (body[0], struct.unpack(">I", body[3:])[0]))
            elif t == 5:
                conn.recv_exact(5)
            elif t == 9:
                conn.recv_exact(15)
            elif t == 10:
                pass
            elif t == 13:
                conn.recv_exact(7)
            elif t == 0x10:
                kind = conn.u8()
                dec = Cipher(AES(conn.aes_key), modes.ECB()).decryptor()
                plain = dec.update(conn.recv_exact(16)) + dec.finalize()
                if kind == 1:
                    marker, code = struct.unpack(">HH", plain[12:16])
                    keys.append("scan %d %d %d" % (plain[1], marker, code))
            else:
                break
            conn.stats.set(conn.name, "keys", keys)
    except (Closed, OSError):
        pass
