"""Scenarios for the picture in the window: a 1024 x 768 screen of one colour, sent whole
with the first update, then left as it is."""
from rfbtestserver import plain_session, scenario


@scenario("one-colour")
def _one_colour(conn):
    """A None login; the first request gets the whole 1024 x 768 screen in Raw, every byte
    0x80 (mid grey in a 32-bit pixel format, one colour in any), later ones empty updates."""
    plain_session(conn, [lambda c: c.raw_update()], name=b"One colour", width=1024, height=768)
