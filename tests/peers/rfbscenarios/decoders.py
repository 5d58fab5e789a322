"""Scenarios for the rectangle readers: corner cases no real server here produces (ZlibHex
in every tile form with both zlib streams carried across rectangles, Hextile tile forms,
1-pixel rectangles at the right and bottom edges, an empty rectangle), and hostile data
that must end the session with one alert.

The picture is a formula (picture() below) that the client test computes on its own."""
import struct
import zlib

from rfbtestserver import plain_session, px, rect, scenario, update

W, H = 64, 48
A, B = 0x00FF8000, 0x000080FF  # the picture's two colours
RAW, BG, FG, ANY, COLOURED, ZRAW, ZHEX = 1, 2, 4, 8, 16, 32, 64


def picture(x, y):
    return A if (x // 4 + y // 3) % 2 else B


def raw_pixels(x0, y0, w, h):
    return b"".join(px(picture(x, y)) for y in range(y0, y0 + h) for x in range(x0, x0 + w))


def runs_of_a(x0, y0, tw, th):
    """The picture's A pixels of a tile as 1-row subrectangles (x, y, w, h), tile-relative."""
    out = []
    for y in range(th):
        x = 0
        while x < tw:
            if picture(x0 + x, y0 + y) == A:
                e = x
                while e < tw and picture(x0 + e, y0 + y) == A:
                    e += 1
                out.append((x, y, e - x, 1))
                x = e
            else:
                x += 1
    return out


def subrects(rs, coloured):
    out = b""
    for (x, y, w, h) in rs:
        if coloured:
            out += px(A)
        out += bytes([x << 4 | y, (w - 1) << 4 | (h - 1)])
    return out


class Streams:
    """The server's two ZlibHex streams, kept across rectangles."""

    def __init__(self):
        self.raw = zlib.compressobj()
        self.hex = zlib.compressobj()

    def pack(self, stream, data):
        z = stream.compress(data) + stream.flush(zlib.Z_SYNC_FLUSH)
        return struct.pack(">H", len(z)) + z


def tile(kind, x0, y0, tw, th, zs=None):
    """One tile of the picture in the given form."""
    rs = runs_of_a(x0, y0, tw, th)
    if kind == "raw":
        return bytes([RAW]) + raw_pixels(x0, y0, tw, th)
    if kind == "mono":  # background, foreground, plain subrectangles
        return bytes([BG | FG | ANY]) + px(B) + px(A) + bytes([len(rs)]) + subrects(rs, False)
    if kind == "coloured":
        return bytes([BG | ANY | COLOURED]) + px(B) + bytes([len(rs)]) + subrects(rs, True)
    if kind == "zraw":
        return bytes([ZRAW]) + zs.pack(zs.raw, raw_pixels(x0, y0, tw, th))
    if kind == "zhex":
        body = px(B) + px(A) + bytes([len(rs)]) + subrects(rs, False)
        return bytes([ZHEX | BG | FG | ANY]) + zs.pack(zs.hex, body)
    if kind == "zboth":  # bits 5 and 6 together: the hextile stream
        body = px(B) + bytes([len(rs)]) + subrects(rs, True)
        return bytes([ZRAW | ZHEX | BG | ANY | COLOURED]) + zs.pack(zs.hex, body)
    raise ValueError(kind)


def tiled(x, y, w, h, enc, kinds, zs=None):
    data = b""
    i = 0
    for ty in range(y, y + h, 16):
        for tx in range(x, x + w, 16):
            data += tile(kinds[i % len(kinds)], tx, ty, min(16, x + w - tx), min(16, y + h - ty), zs)
            i += 1
    return rect(x, y, w, h, enc, data)


def corner_cases(conn):
    zs = Streams()
    return update(
        # 3 x 2 tiles, the last column 1 pixel wide and the last row 1 pixel high
        tiled(0, 0, 33, 17, 8, ["raw", "mono", "coloured", "zraw", "zhex", "zboth"], zs),
        # both streams again in the next rectangle
        tiled(0, 20, 40, 20, 8, ["zhex", "zraw", "zboth"], zs),
        tiled(40, 0, 24, 20, 5, ["coloured", "raw", "mono"]),
        rect(W - 1, 0, 1, 1, 0, px(picture(W - 1, 0))),
        rect(0, H - 1, 1, 1, 5, bytes([RAW]) + px(picture(0, H - 1))),
        rect(W - 1, H - 1, 1, 1, 8, bytes([ZRAW]) + zs.pack(zs.raw, px(picture(W - 1, H - 1)))),
        rect(W, H, 0, 0, 8),
        rect(0, H, 0, 0, 5),
    )


@scenario("decoders-corner-cases")
def _corner_cases(conn):
    plain_session(conn, [corner_cases], width=W, height=H)


def zlib_data(data):
    z = zlib.compressobj()
    return z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)


_run_past_tile = zlib_data(bytes([128, 1, 2, 3, 255, 255, 255, 0]))  # 766 pixels in an 8 x 8 tile

HOSTILE = {
    "decoders-rect-outside": update(rect(W - 4, 0, 8, 1, 0, px(1) * 8)),
    "decoders-copy-source-outside": update(rect(0, 0, 16, 16, 1, struct.pack(">HH", W - 8, 0))),
    "decoders-colour-map-past-255": struct.pack(">BxHH", 1, 250, 10) + bytes(60),
    "decoders-zrle-run-past-tile": update(rect(0, 0, 8, 8, 16, struct.pack(">I", len(_run_past_tile)) + _run_past_tile)),
    "decoders-zlib-length-2-31": update(rect(0, 0, 4, 4, 6, struct.pack(">I", 1 << 31) + bytes(4))),
}

# Each bad message is followed by a valid white pixel at (0, 0) that must never land.
for _name, _msg in HOSTILE.items():
    scenario(_name)((lambda m: lambda conn: plain_session(
        conn, [m + update(rect(0, 0, 1, 1, 0, px(0x00FFFFFF)))], width=W, height=H))(_msg))


@scenario("decoders-truncated")
def _truncated(conn):
    """Half of a Raw rectangle, then the server goes away."""
    def half(c):
        full = update(rect(0, 0, 16, 16, 0, raw_pixels(0, 0, 16, 16)))
        return full[: len(full) // 2]

    class Stop(Exception):
        pass

    def send_and_stop(c):
        c.send(half(c))
        raise Stop()

    try:
        plain_session(conn, [send_and_stop], width=W, height=H)
    except Stop:
        pass
