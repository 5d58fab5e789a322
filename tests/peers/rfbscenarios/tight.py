"""Scenarios for the Tight, cursor-shape and Apple display readers: a session that sends
every kind of record the client must read past or hand on, and hostile Tight and cursor
data that must end the session with one alert."""
import struct
import zlib

from rfbtestserver import plain_session, px, rect, scenario, update

W, H = 64, 48


def compact(n):
    b = bytes([n & 0x7F | (0x80 if n > 0x7F else 0)])
    if n > 0x7F:
        b += bytes([(n >> 7) & 0x7F | (0x80 if n > 0x3FFF else 0)])
        if n > 0x3FFF:
            b += bytes([n >> 14])
    return b


def monitors():
    out = struct.pack(">IHHHHIIH", 7, 3840, 1080, 1920, 1080, 0x51, 16, 2)
    for i in range(2):
        out += bytes(16) + struct.pack(">IHHHHHHHHBBBB", 0x200 + i, 0, 0, 0, 0, 0, 1920 * i, 1080, 1920 * (i + 1), 0, 0, 0, 0)
        out += struct.pack(">BBBBHHHBBBxxx", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
    return out


def records(conn):
    z = zlib.compressobj()
    stripes = b"".join(px(0x00FF0000 if (x // 4) % 2 else 0x000000FF) for y in range(8) for x in range(W))
    data = z.compress(stripes) + z.flush(zlib.Z_SYNC_FLUSH)
    return update(
        rect(0, 0, 0, 0, 1105, monitors()),
        rect(0, 0, 0, 0, 1101, struct.pack(">HHHHH", 0, 0, 0, 0, 2) + bytes(56)),
        rect(4, 4, 16, 16, -239, bytes(16 * 16 * 4 + 2 * 16)),
        rect(1, 1, 9, 4, -240, bytes(6 + 2 * 2 * 4)),
        rect(10, 20, 0, 0, -232),
        rect(0, 0, W, H, 7, b"\x80" + px(0x00123456)),
        rect(0, 8, W, 8, 7, b"\x00" + compact(len(data)) + data),
        rect(0, 0, 0, 0, -224),
    )


@scenario("tight-records")
def _records(conn):
    plain_session(conn, [records], width=W, height=H)


HOSTILE = {
    "tight-bad-subencoding": rect(0, 0, 8, 8, 7, b"\xA0"),
    "tight-bad-jpeg": rect(0, 0, 8, 8, 7, b"\x90\x0c" + b"\xff\xd8\xff\xe0garbage!!"),
    "tight-palette-index": rect(0, 0, 2, 2, 7, b"\x40\x01\x02" + px(1) + px(2) + px(3) + bytes([0, 1, 2, 9])),
    "tight-corrupt-zlib": rect(0, 0, 8, 8, 7, b"\x00\x10" + bytes(range(0xF0, 0x100))),
    "cursor-huge": rect(0, 0, 4000, 4000, -239),
}

for _name, _rect in HOSTILE.items():
    scenario(_name)((lambda r: lambda conn: plain_session(conn, [update(r, rect(0, 0, 1, 1, 7, b"\x80" + px(0x00FFFFFF)))],
                                                          width=W, height=H))(_rect))
