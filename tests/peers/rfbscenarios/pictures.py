"""Scenarios for the picture in the window: a 1024 x 768 screen of one colour, sent whole
with the first update, then left as it is."""
from rfbtestserver import plain_session, scenario


@scenario("one-colour")
def _one_colour(conn):
    """A None login; the first request gets the whole 1024 x 768 screen in Raw, every byte
    0x80 (mid grey in a 32-bit pixel format, one colour in any), later ones empty updates."""
    plain_session(conn, [lambda c: c.raw_update()], name=b"One colour", width=1024, height=768)


def _places(conn):
    """The whole 1024 x 768 screen in Raw, every pixel naming its place: red and the low
    four bits of green its column, blue and the high four bits of green its row, in the
    client's 32-bit true-colour format (anything else counts "unsupported_format" and sends
    nothing)."""
    import array
    import struct
    pf = conn.client_pf or b""
    if len(pf) < 13:
        from rfbtestserver import PF_32
        pf = PF_32
    bpp, _, big, true_colour, rmax, gmax, bmax, rs, gs, bs = struct.unpack(">BBBBHHHBBB", pf[:13])
    if bpp != 32 or not true_colour:
        conn.count("unsupported_format")
        return struct.pack(">BxH", 0, 0)
    w, h = conn.width, conn.height
    words = array.array("I")
    for y in range(h):
        row_bits = (y & 255) * bmax // 255 << bs
        high = (y >> 8) << 4
        words.extend(((x & 255) * rmax // 255 << rs) | (((x >> 8) | high) * gmax // 255 << gs) | row_bits
                     for x in range(w))
    if (big != 0) != (struct.pack("=I", 1)[0] == 0):
        words.byteswap()
    return struct.pack(">BxH", 0, 1) + struct.pack(">HHHHi", 0, 0, w, h, 0) + words.tobytes()


@scenario("places")
def _places_scenario(conn):
    """A None login; the first request gets the picture of places, later ones empty updates."""
    plain_session(conn, [_places], name=b"Places", width=1024, height=768)
