#!/usr/bin/env python3
"""Writes the seed inputs of server_messages_fuzzer into corpus/server_messages: one small
valid server stream per encoding and message kind. Each input starts with the fuzzer's
4-byte prefix (pixel format, width - 1, height - 1, piece size)."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "server_messages")
W, H = 24, 20
WIRE = {0: 4, 1: 2, 2: 1, 3: 1, 4: 1}  # bytes per pixel of each format selector


def px(fmt, v):
    return v.to_bytes(WIRE[fmt], "little")


def colour(fmt, i):
    return [0x123456 + i * 0x10305, 0x1234 + i * 77, i * 5, i % 8, i * 3][fmt] & [0xFFFFFF, 0x7FFF, 0x3F, 7, 0xFF][fmt]


def update(*rects):
    return struct.pack(">BBH", 0, 0, len(rects)) + b"".join(rects)


def rect(x, y, w, h, enc, data=b""):
    return struct.pack(">HHHHi", x, y, w, h, enc) + data


def raw(fmt, w, h, seed=0):
    return b"".join(px(fmt, colour(fmt, (i * 7 + seed) % 23)) for i in range(w * h))


class Z:
    def __init__(self):
        self.c = zlib.compressobj()

    def __call__(self, data):
        return self.c.compress(data) + self.c.flush(zlib.Z_SYNC_FLUSH)


def hextile(fmt, w, h, zlibhex=False):
    out = b""
    zr, zh = Z(), Z()
    n = 0
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            kind = n % 5
            n += 1
            if kind == 0:
                body, mask = raw(fmt, tw, th, n), 1
            elif kind == 1:
                body, mask = px(fmt, colour(fmt, n)), 2
            elif kind == 2:
                body, mask = b"", 0
            elif kind == 3:
                body = px(fmt, colour(fmt, 1)) + px(fmt, colour(fmt, 2)) + bytes([2, 0x00, 0x11, 0x23, 0x00])
                mask = 2 | 4 | 8
            else:
                body = bytes([2]) + px(fmt, colour(fmt, 3)) + bytes([0x11, 0x00]) + px(fmt, colour(fmt, 4)) + bytes([0x00, 0x21])
                mask = 8 | 16
            if zlibhex and mask and n % 2 == 0:
                if mask & 1:
                    c, mask = zr(body), 32
                else:
                    c, mask = zh(body), mask | 64
                out += bytes([mask]) + struct.pack(">H", len(c)) + c
            else:
                out += bytes([mask]) + body
    return out


def zrle(fmt, w, h):
    cp = 3 if fmt == 0 else WIRE[fmt]

    def cpx(v):
        return v.to_bytes(4, "little")[:cp]

    out = b""
    n = 0
    for ty in range(0, h, 64):
        for tx in range(0, w, 64):
            tw, th = min(64, w - tx), min(64, h - ty)
            kind = n % 5
            n += 1
            if kind == 0:
                out += b"\x00" + b"".join(cpx(colour(fmt, i)) for i in range(tw * th))
            elif kind == 1:
                out += b"\x01" + cpx(colour(fmt, 5))
            elif kind == 2:
                rows = b"".join(bytes([0b10100101] * ((tw + 7) // 8)) for _ in range(th))
                out += b"\x02" + cpx(colour(fmt, 1)) + cpx(colour(fmt, 2)) + rows
            elif kind == 3:
                total = tw * th
                out += b"\x80" + cpx(colour(fmt, 3)) + bytes([255] * ((total - 1) // 255)) + bytes([(total - 1) % 255])
            else:
                total = tw * th
                out += bytes([130]) + cpx(colour(fmt, 1)) + cpx(colour(fmt, 2)) + b"\x01"
                rest = total - 1
                out += bytes([0x80]) + bytes([255] * ((rest - 1) // 255)) + bytes([(rest - 1) % 255])
    return out


def seeds():
    for fmt in range(5):
        pre = bytes([fmt, W - 1, H - 1, 7])
        cmap = b""
        if fmt == 4:
            cmap = struct.pack(">BBHH", 1, 0, 0, 256) + b"".join(struct.pack(">HHH", i * 257, (255 - i) * 257, (i * 3 % 256) * 257) for i in range(256))
        yield f"raw_{fmt}", pre + cmap + update(rect(0, 0, W, H, 0, raw(fmt, W, H)), rect(W - 1, H - 1, 1, 1, 0, raw(fmt, 1, 1)))
        yield f"copyrect_{fmt}", pre + cmap + update(rect(0, 0, W, H, 0, raw(fmt, W, H)), rect(3, 2, 10, 8, 1, struct.pack(">HH", 0, 0)))
        rre = struct.pack(">I", 2) + px(fmt, colour(fmt, 1)) + px(fmt, colour(fmt, 2)) + struct.pack(">HHHH", 1, 1, 3, 2) + px(fmt, colour(fmt, 3)) + struct.pack(">HHHH", 0, 5, 8, 1)
        yield f"rre_{fmt}", pre + cmap + update(rect(2, 2, 10, 8, 2, rre))
        yield f"hextile_{fmt}", pre + cmap + update(rect(0, 0, W, H, 5, hextile(fmt, W, H)))
        yield f"zlibhex_{fmt}", pre + cmap + update(rect(0, 0, W, H, 8, hextile(fmt, W, H, True)))
        z = Z()
        d1, d2 = z(raw(fmt, W, H)), z(raw(fmt, 5, 4, 3))
        yield f"zlib_{fmt}", pre + cmap + update(rect(0, 0, W, H, 6, struct.pack(">I", len(d1)) + d1), rect(1, 1, 5, 4, 6, struct.pack(">I", len(d2)) + d2))
        z = Z()
        d1 = z(zrle(fmt, W, H))
        yield f"zrle_{fmt}", pre + cmap + update(rect(0, 0, W, H, 16, struct.pack(">I", len(d1)) + d1))
    pre = bytes([0, W - 1, H - 1, 3])
    misc = (b"\x02" + struct.pack(">BBBBI", 3, 0, 0, 0, 5) + b"hello" + update()
            + struct.pack(">BBHH", 1, 0, 16, 2) + bytes(12)
            + update(rect(3, 4, 0, 0, -232), rect(5, 6, 0, 0, 1100), rect(0, 0, 0, 0, -208),
                     rect(0, 0, 30, 10, -223), rect(29, 9, 1, 1, 0, px(0, 0xABCDEF)))
            + struct.pack(">BBH", 0, 0, 65535) + rect(0, 0, 1, 1, 0, px(0, 1)) + rect(0, 0, 0, 0, -224))
    yield "messages", pre + misc


def write_seeds(named_inputs):
    os.makedirs(OUT, exist_ok=True)
    for name, data in named_inputs:
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


def main():
    write_seeds(seeds())


if __name__ == "__main__":
    main()
