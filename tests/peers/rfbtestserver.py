#!/usr/bin/env python3
"""A scriptable RFB server for the client's tests.

Every scenario listens on its own port on 127.0.0.1, so tests running side by side never
disturb each other. Started as

    rfbtestserver.py --state-dir DIR [--username U] [--password P] [--scenario NAME ...]

it binds one port per scenario (all of them unless some are named), writes DIR/ports.env
with PORT_<NAME>=<port> lines (upper case, '-' as '_'), and serves until killed. Counters of
each scenario (connections, logins, the client's version reply, DH short secrets...) are
kept in DIR/stats.json, rewritten atomically after every change.

Scenarios are plain functions registered with @scenario("name"); they get a Conn (socket
helpers and the server's settings). More scenarios can be added without touching this file:
every module in the rfbscenarios/ folder beside it is imported at start and may register its
own (for example crafted server messages after ServerInit, see serve_script()).
"""

import argparse
import hashlib
import importlib.util
import json
import os
import secrets
import socket
import socketserver
import struct
import sys
import threading
import time

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    from cryptography.hazmat.primitives.ciphers.algorithms import AES

    try:  # newer releases keep single/triple DES apart from the rest
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:  # pragma: no cover - older releases
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
    HAVE_CRYPTO = True
except ImportError:  # pragma: no cover
    HAVE_CRYPTO = False

SCENARIOS = {}


def scenario(name):
    def register(fn):
        SCENARIOS[name] = fn
        return fn

    return register


class Closed(Exception):
    pass


# --- statistics shared by all connections -------------------------------------------------

class Stats:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = {}

    def add(self, scen, key, amount=1):
        with self.lock:
            d = self.data.setdefault(scen, {})
            d[key] = d.get(key, 0) + amount
            self._write()

    def set(self, scen, key, value):
        with self.lock:
            self.data.setdefault(scen, {})[key] = value
            self._write()

    def _write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, indent=1, sort_keys=True)
        os.replace(tmp, self.path)


# --- one connection ---------------------------------------------------------------------

PF_32 = struct.pack(">BBBBHHHBBBxxx", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)


class Conn:
    def __init__(self, sock, name, settings, stats):
        self.sock = sock
        self.name = name
        self.settings = settings
        self.stats = stats
        self.client_pf = None
        self.encodings = []
        self.apple = False  # greeted with 3.889
        self.width, self.height = 64, 48

    # bytes
    def send(self, b):
        self.sock.sendall(b)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise Closed()
            buf += chunk
        return buf

    def u8(self):
        return self.recv_exact(1)[0]

    def u16(self):
        return struct.unpack(">H", self.recv_exact(2))[0]

    def u32(self):
        return struct.unpack(">I", self.recv_exact(4))[0]

    def wait_close(self, timeout=10.0):
        """Waits until the client closes; records whether it did."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(4096):
                pass
            self.stats.add(self.name, "client_closed")
        except socket.timeout:
            self.stats.add(self.name, "client_kept_open")
        except OSError:  # a reset: the client closed with our bytes unread
            self.stats.add(self.name, "client_closed")

    def count(self, key, amount=1):
        self.stats.add(self.name, key, amount)

    # protocol pieces
    def version(self, greeting=b"RFB 003.008\n"):
        self.apple = greeting.startswith(b"RFB 003.889")
        self.send(greeting)
        reply = self.recv_exact(12)
        self.stats.set(self.name, "client_version", reply.decode("latin-1"))
        return reply

    def offer(self, types):
        """RFB 3.7+: offers the types, returns the one the client picked."""
        self.send(bytes([len(types)]) + bytes(types))
        chosen = self.u8()
        self.stats.set(self.name, "client_type", chosen)
        if chosen not in types:
            self.count("unoffered_type")
            raise Closed()
        return chosen

    def result(self, ok, reason=None):
        self.send(struct.pack(">I", 0 if ok else 1))
        if not ok and reason is not None:
            r = reason.encode()
            self.send(struct.pack(">I", len(r)) + r)

    def client_init(self):
        shared = self.u8()
        self.stats.set(self.name, "shared_flag", shared)

    def server_init(self, name=b"rfbtest", pf=PF_32):
        self.send(struct.pack(">HH", self.width, self.height) + pf + struct.pack(">I", len(name)) + name)

    def vnc_auth(self, password):
        challenge = secrets.token_bytes(16)
        self.send(challenge)
        response = self.recv_exact(16)
        return response == vnc_response(password, challenge)

    # after ServerInit
    def read_client_message(self):
        """Reads one client message; returns (type, payload)."""
        t = self.u8()
        if t == 0:  # SetPixelFormat
            body = self.recv_exact(19)
            self.client_pf = body[3:19]
            return t, body
        if t == 2:  # SetEncodings
            pad_count = self.recv_exact(3)
            n = struct.unpack(">H", pad_count[1:])[0]
            encs = struct.unpack(">%di" % n, self.recv_exact(4 * n))
            self.encodings = list(encs)
            self.stats.set(self.name, "encodings", self.encodings)
            return t, encs
        if t == 3:  # FramebufferUpdateRequest
            return t, self.recv_exact(9)
        if t == 4:  # KeyEvent
            return t, self.recv_exact(7)
        if t == 5:  # PointerEvent
            return t, self.recv_exact(5)
        if t == 6:  # ClientCutText
            hdr = self.recv_exact(7)
            n = struct.unpack(">I", hdr[3:])[0]
            return t, self.recv_exact(min(n, 1 << 20))
        raise Closed()

    def raw_update(self):
        """One FramebufferUpdate: a Raw rectangle of the whole screen, mid grey."""
        bpp = self.client_pf[0] if self.client_pf else 32
        body = bytes([0x80]) * (self.width * self.height * (bpp // 8))
        return struct.pack(">BxH", 0, 1) + struct.pack(">HHHHi", 0, 0, self.width, self.height, 0) + body


# --- building server messages for scenarios ----------------------------------------------


def update(*rects):
    """A FramebufferUpdate of the given rectangles."""
    return struct.pack(">BxH", 0, len(rects)) + b"".join(rects)


def rect(x, y, w, h, enc, data=b""):
    """A rectangle header and its data."""
    return struct.pack(">HHHHi", x, y, w, h, enc) + data


def px(v):
    """A pixel in the client's 32-bit little-endian format."""
    return struct.pack("<I", v)


def serve_script(conn, messages=(), answer_requests=True):
    """After ServerInit: on the first FramebufferUpdateRequest send each of `messages`
    (bytes, or callables taking the Conn and returning bytes), then answer later requests
    with empty updates, until the client closes. An Apple client that announces continuous
    updates (1101) sends no request: its first update is pushed after its SetPixelFormat
    (which such a client sends after SetEncodings)."""
    sent_script = False
    try:
        while True:
            t, _ = conn.read_client_message()
            pushed = t == 0 and conn.apple and 1101 in conn.encodings and not sent_script
            if t != 3 and not pushed:
                continue
            conn.count("pushed_updates" if pushed else "update_requests")
            if not sent_script:
                sent_script = True
                for m in messages:
                    conn.send(m(conn) if callable(m) else m)
            elif answer_requests:
                conn.send(struct.pack(">BxH", 0, 0))
    except (Closed, OSError):
        pass


def plain_session(conn, messages=(), greeting=b"RFB 003.008\n", name=b"rfbtest", pf=PF_32,
                  width=64, height=48):
    """A None login in RFB 3.8 (or the given greeting's version), ServerInit with the given
    size and pixel format, then serve_script(messages). The usual start of a scenario that
    sends crafted server messages:

        @scenario("my-case")
        def _(conn):
            plain_session(conn, [struct.pack(">BxH", 0, 1) + ...])
    """
    conn.width, conn.height = width, height
    reply = conn.version(greeting)
    if reply.startswith(b"RFB 003.003"):
        conn.send(struct.pack(">I", 1))
    else:
        conn.offer([1])
        if not reply.startswith(b"RFB 003.007"):
            conn.result(True)
    conn.client_init()
    conn.server_init(name, pf)
    conn.count("logins")
    serve_script(conn, messages)


def serve_default(conn):
    """A plain session: the first request gets a full Raw update, later ones empty updates."""
    serve_script(conn, [lambda c: c.raw_update()])


# --- crypto ------------------------------------------------------------------------------

def _rev(b):
    return int("{:08b}".format(b)[::-1], 2)


def vnc_response(password, challenge):
    key = (password.encode("latin-1", "replace") + b"\0" * 8)[:8]
    key = bytes(_rev(x) for x in key)
    enc = Cipher(TripleDES(key * 3), modes.ECB()).encryptor()
    return enc.update(challenge) + enc.finalize()


MODP_1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    16,
)


def apple_dh(conn, prime=MODP_1024, generator=2, key_len=128, server_pub=None):
    """Runs the server side of the Apple login; returns (user, password, short_secret) or
    None when the client's answer could not be read. The session key (what encrypts the
    client's input events afterwards) is kept as conn.aes_key."""
    x = secrets.randbelow(prime - 3) + 2
    y = pow(generator, x, prime) if server_pub is None else server_pub
    conn.send(struct.pack(">HH", generator, key_len) + prime.to_bytes(key_len, "big") + y.to_bytes(key_len, "big"))
    block = conn.recv_exact(128)
    client_pub = int.from_bytes(conn.recv_exact(key_len), "big")
    secret = pow(client_pub, x, prime)
    short = secret < (1 << (8 * (key_len - 1)))
    key = hashlib.md5(secret.to_bytes(key_len, "big")).digest()
    conn.aes_key = key
    dec = Cipher(AES(key), modes.ECB()).decryptor()
    plain = dec.update(block) + dec.finalize()
    user = plain[:64].split(b"\0", 1)[0].decode("utf-8", "replace")
    pw = plain[64:].split(b"\0", 1)[0].decode("utf-8", "replace")
    return user, pw, short


# --- scenarios ---------------------------------------------------------------------------

def _none(conn, greeting):
    plain_session(conn, [lambda c: c.raw_update()], greeting=greeting)


for _name, _greeting in [("none-33", b"RFB 003.003\n"), ("none-37", b"RFB 003.007\n"),
                         ("none-38", b"RFB 003.008\n"), ("none-889", b"RFB 003.889\n"),
                         ("none-41", b"RFB 004.001\n")]:
    SCENARIOS[_name] = (lambda g: lambda conn: _none(conn, g))(_greeting)


@scenario("bell-first")
def _bell_first(conn):
    """A Bell before the first update: the smallest crafted-message scenario."""
    plain_session(conn, [b"\x02", lambda c: c.raw_update()])


@scenario("encodings-seen")
def _encodings_seen(conn):
    """A plain session kept for tests that read the encodings a client announced, so no
    other test's connection overwrites them."""
    plain_session(conn, [lambda c: c.raw_update()])


@scenario("vnc-38")
def _vnc38(conn):
    conn.version()
    conn.offer([2])
    if not conn.vnc_auth(conn.settings.password):
        conn.count("wrong_password")
        conn.result(False, "Authentication failure")
        return
    conn.result(True)
    conn.client_init()
    conn.server_init()
    conn.count("logins")
    serve_default(conn)


@scenario("dh-889")
def _dh(conn):
    """Apple login, 1024-bit group. A wrong user name or password, or credentials that do
    not decrypt, get a failed result (Apple servers send no reason)."""
    conn.version(b"RFB 003.889\n")
    conn.offer([30])
    user, pw, short = apple_dh(conn)
    if short:
        conn.count("short_secret")
    if user != conn.settings.username or pw != conn.settings.password:
        conn.count("bad_credentials")
        conn.result(False)
        return
    conn.count("logins")
    if short:
        conn.count("short_secret_logins")
    conn.result(True)
    conn.client_init()
    conn.server_init(b"Apple test")
    serve_default(conn)


def _dh_header_only(conn, key_len):
    conn.version(b"RFB 003.889\n")
    conn.offer([30])
    conn.send(struct.pack(">HH", 2, key_len))
    conn.wait_close()


scenario("dh-keylen-0")(lambda conn: _dh_header_only(conn, 0))
scenario("dh-keylen-65535")(lambda conn: _dh_header_only(conn, 65535))


@scenario("dh-badkey")
def _dh_badkey(conn):
    conn.version(b"RFB 003.889\n")
    conn.offer([30])
    conn.send(struct.pack(">HH", 2, 128) + MODP_1024.to_bytes(128, "big") + (1).to_bytes(128, "big"))
    conn.wait_close()


@scenario("everdesk")
def _everdesk(conn):
    """The hosted provider's login (type 16): a 24-byte challenge, then the client's code 3
    and its 528-byte login block."""
    conn.version()
    conn.offer([16])
    conn.send(struct.pack(">II", 0, 1) + struct.pack(">I", 3) + b"STDV" + b"NOAUTH__")
    code = conn.u32()
    block = conn.recv_exact(528)
    user = block[:255].split(b"\0", 1)[0].decode("latin-1")
    pw = block[255:512].split(b"\0", 1)[0].decode("latin-1")
    well_formed = (code == 3 and block[512:515] == b"\x10\x00\x00" and block[516:524].isdigit()
                   and block[524:528] == b"\0\0\0\0")
    if not well_formed or user != conn.settings.username or pw != conn.settings.password:
        conn.count("bad_credentials")
        conn.result(False, "Authentication failure")
        return
    conn.result(True)
    conn.client_init()
    conn.server_init(b"hosted desktop")
    conn.count("logins")
    serve_default(conn)


@scenario("zero-types")
def _zero_types(conn):
    conn.version()
    reason = b"No security types are enabled"
    conn.send(b"\0" + struct.pack(">I", len(reason)) + reason)
    conn.wait_close()


@scenario("zero-types-33")
def _zero_types_33(conn):
    conn.version(b"RFB 003.003\n")
    reason = b"Too many security failures"
    conn.send(struct.pack(">II", 0, len(reason)) + reason)
    conn.wait_close()


@scenario("reason-huge")
def _reason_huge(conn):
    """No types, then a reason that claims 2^31 bytes (and sends a few)."""
    conn.version()
    conn.send(b"\0" + struct.pack(">I", 1 << 31) + b"x" * 64)
    conn.wait_close()


@scenario("result-reason-huge")
def _result_reason_huge(conn):
    conn.version()
    conn.offer([2])
    conn.vnc_auth(conn.settings.password)
    conn.send(struct.pack(">II", 1, 1 << 31) + b"y" * 64)
    conn.wait_close()


@scenario("name-huge")
def _name_huge(conn):
    conn.version()
    conn.offer([1])
    conn.result(True)
    conn.client_init()
    conn.send(struct.pack(">HH", 64, 48) + PF_32 + struct.pack(">I", 1 << 31) + b"n" * 64)
    conn.wait_close()


@scenario("truncated-greeting")
def _truncated(conn):
    conn.send(b"RFB 003")
    conn.count("truncated")
    # closing at once: the client sees the end of the stream mid-greeting


@scenario("not-rfb")
def _not_rfb(conn):
    conn.send(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
    conn.wait_close()


# --- server ------------------------------------------------------------------------------

class Settings:
    def __init__(self, args):
        self.username = args.username
        self.password = args.password


def make_handler(name, settings, stats):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            stats.add(name, "connections")
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Conn(self.request, name, settings, stats)
            try:
                SCENARIOS[name](conn)
            except (Closed, OSError):
                stats.add(name, "client_gone")
            except Exception as e:  # a scenario bug must not kill the server
                stats.add(name, "scenario_errors")
                print("scenario %s: %r" % (name, e), file=sys.stderr, flush=True)

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def load_extensions():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rfbscenarios")
    if not os.path.isdir(folder):
        return
    sys.modules.setdefault("rfbtestserver", sys.modules[__name__])
    for fn in sorted(os.listdir(folder)):
        if fn.endswith(".py") and not fn.startswith("_"):
            spec = importlib.util.spec_from_file_location("rfbscenarios_" + fn[:-3], os.path.join(folder, fn))
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--username", default="tester")
    ap.add_argument("--password", default="sesame")
    ap.add_argument("--scenario", action="append", help="serve only these (default: all)")
    args = ap.parse_args()
    if not HAVE_CRYPTO:
        print("rfbtestserver: the Python 'cryptography' package is required", file=sys.stderr)
        return 1
    load_extensions()
    os.makedirs(args.state_dir, exist_ok=True)
    settings = Settings(args)
    stats = Stats(os.path.join(args.state_dir, "stats.json"))
    names = args.scenario or sorted(SCENARIOS)
    lines = []
    for name in names:
        if name not in SCENARIOS:
            print("rfbtestserver: unknown scenario %s" % name, file=sys.stderr)
            return 2
        srv = Server(("127.0.0.1", 0), make_handler(name, settings, stats))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        lines.append("PORT_%s=%d" % (name.upper().replace("-", "_"), srv.server_address[1]))
    tmp = os.path.join(args.state_dir, "ports.env.tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, os.path.join(args.state_dir, "ports.env"))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
