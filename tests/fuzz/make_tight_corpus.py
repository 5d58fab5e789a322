#!/usr/bin/env python3
"""Adds the Tight, cursor-shape and Apple display seeds to corpus/server_messages (beside the
seeds of make_corpus.py): one small valid stream per Tight form and pixel format, cursor
shapes, and the Apple multi-monitor and continuous-updates records. Each input starts with
the fuzzer's 4-byte prefix (pixel format, width - 1, height - 1, piece size); format 5 is the
32-bit format of depth 24, whose Tight pixels travel as 3 bytes. JPEG seeds need
ImageMagick's `convert`; without it they are left out."""
import shutil
import struct
import subprocess

from make_corpus import W, H, Z, rect, update, write_seeds

TPIX = {0: 4, 1: 2, 2: 1, 3: 1, 4: 1, 5: 3}  # bytes of a Tight pixel per format selector
MASK = {0: 0xFFFFFF, 1: 0x7FFF, 2: 0x3F, 3: 7, 4: 0xFF, 5: 0xFFFFFF}


def tpx(fmt, v):
    v &= MASK[fmt]
    if fmt == 5:
        return bytes([v >> 16 & 255, v >> 8 & 255, v & 255])
    return v.to_bytes(TPIX[fmt], "little")


def colour(i):
    return 0x123456 + i * 0x10305


def compact(n):
    b = bytes([n & 0x7F | (0x80 if n > 0x7F else 0)])
    if n > 0x7F:
        b += bytes([(n >> 7) & 0x7F | (0x80 if n > 0x3FFF else 0)])
        if n > 0x3FFF:
            b += bytes([n >> 14])
    return b


def data(streams, sid, d):
    if len(d) < 12:
        return d
    c = streams[sid](d)
    return compact(len(c)) + c


def jpeg(w, h):
    if not shutil.which("convert"):
        return None
    return subprocess.run(["convert", "-size", f"{w}x{h}", "gradient:#ff2040-#20c0ff", "-quality", "80", "jpg:-"],
                          check=True, capture_output=True).stdout


def tight(fmt):
    s = [Z(), Z(), Z(), Z()]
    w, h = 12, 9
    copy = b"".join(tpx(fmt, colour(i * 7)) for i in range(w * h))
    pal2 = bytes([1, 1]) + tpx(fmt, colour(1)) + tpx(fmt, colour(2))
    bits = bytes([0b10110010, 0b01000000] * h)
    pal5 = bytes([1, 4]) + b"".join(tpx(fmt, colour(i)) for i in range(5))
    idx = bytes((x + y) % 5 for y in range(h) for x in range(w))
    grad = bytes([2]) + b""
    rects = [
        rect(0, 0, W, H, 7, b"\x80" + tpx(fmt, colour(9))),
        rect(1, 1, w, h, 7, b"\x00" + data(s, 0, copy)),
        rect(2, 3, w, h, 7, b"\x50" + pal2 + data(s, 1, bits)),
        rect(4, 2, w, h, 7, b"\x60" + pal5 + data(s, 2, idx)),
        rect(9, 8, w, h, 7, b"\x70" + grad + data(s, 3, copy)),
        rect(0, 0, 2, 1, 7, b"\x40\x00" + tpx(fmt, 1) + tpx(fmt, 2)),  # short raw data
        rect(5, 5, w, h, 7, b"\x03" + data([Z(), Z(), s[2], s[3]], 0, copy)),  # streams 0 and 1 reset
    ]
    j = jpeg(8, 6) if fmt in (0, 1, 5) else None
    if j:
        rects.append(rect(10, 10, 8, 6, 7, b"\x90" + compact(len(j)) + j))
    return update(*rects)


def cursor(fmt):
    bpp = {0: 4, 1: 2, 2: 1, 3: 1, 4: 1, 5: 4}[fmt]
    rich = bytes(range(256)) * 2
    rich = rich[: 5 * 4 * bpp + 4 * 1]
    x = bytes(6 + 2 * 2 * 4)
    return update(rect(2, 3, 5, 4, -239, rich), rect(1, 1, 9, 4, -240, x), rect(0, 0, 0, 0, -239),
                  rect(3, 4, 0, 0, -232), rect(0, 0, 1, 1, 7, b"\x80" + tpx(fmt, 0xABCDEF)))


def apple():
    mm = struct.pack(">IHHHHIIH", 0xDEADBEEF, 3840, 1080, 1920, 1080, 1, 16, 2)
    for i in range(2):
        mm += bytes(16) + struct.pack(">IHHHHHHHHBBBB", 0x100 + i, 1, 2, 3, 4, 0, 1920 * i, 1080, 1920 * (i + 1), 1, 2, 3, 4)
        mm += struct.pack(">BBBBHHHBBBBH", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0)
    cu = struct.pack(">HHHHH", 1, 2, 3, 4, 3) + bytes(28 * 3)
    return update(rect(0, 0, 0, 0, 1105, mm), rect(0, 0, 0, 0, 1101, cu), rect(0, 0, W, H, 7, b"\x80" + tpx(0, 7)))


def seeds():
    for fmt in range(6):
        pre = bytes([fmt, W - 1, H - 1, 5])
        cmap = b""
        if fmt == 4:
            cmap = struct.pack(">BBHH", 1, 0, 0, 256) + b"".join(struct.pack(">HHH", i * 257, (255 - i) * 257, (i * 3 % 256) * 257) for i in range(256))
        yield f"tight_{fmt}", pre + cmap + tight(fmt)
        yield f"cursor_{fmt}", pre + cmap + cursor(fmt)
    yield "apple", bytes([0, W - 1, H - 1, 3]) + apple()


def main():
    write_seeds(seeds())


if __name__ == "__main__":
    main()
