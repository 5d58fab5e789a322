#!/usr/bin/env python3
"""Draws the application's own images (tab glyphs, row icons, the application icon) into
PNG files beside this script. Plain Python: shapes are tested per sample on a 4x grid and
averaged, so edges are smooth. Run it again after changing a drawing:

    python3 resources/images/make_images.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel along each axis


def png(path, w, h, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


class Canvas:
    """Shapes in a 0..1 unit square, painted in order (later ones on top)."""

    def __init__(self):
        self.ops = []

    def add(self, inside, colour):
        self.ops.append((inside, colour))

    def render(self, size):
        out = bytearray(size * size * 4)
        n = size * SS
        for py in range(size):
            for px in range(size):
                acc = [0.0, 0.0, 0.0, 0.0]
                for sy in range(SS):
                    for sx in range(SS):
                        x = (px * SS + sx + 0.5) / n
                        y = (py * SS + sy + 0.5) / n
                        c = None
                        for inside, colour in self.ops:
                            if inside(x, y):
                                c = colour
                        if c is not None:
                            a = c[3] / 255.0
                            acc[0] += c[0] * a
                            acc[1] += c[1] * a
                            acc[2] += c[2] * a
                            acc[3] += a
                k = SS * SS
                a = acc[3] / k
                i = (py * size + px) * 4
                if a > 0:
                    out[i:i + 4] = bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                                          round(a * 255)])
        return out


def rrect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ring(cx, cy, r0, r1, a0=None, a1=None):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d < r0 or d > r1:
            return False
        if a0 is None:
            return True
        a = math.degrees(math.atan2(cy - y, x - cx)) % 360
        return (a - a0) % 360 <= (a1 - a0) % 360
    return inside


def disc(cx, cy, r):
    return ring(cx, cy, 0, r)


def line(xa, ya, xb, yb, w):
    def inside(x, y):
        dx, dy = xb - xa, yb - ya
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (xa + t * dx), y - (ya + t * dy)) <= w / 2
    return inside


def poly(points):
    def inside(x, y):
        c = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                c = not c
            j = i
        return c
    return inside


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


TINT = (0, 122, 255, 255)
CLEAR = None


def monitor(c, body, screen, stand=(120, 120, 128, 255)):
    c.add(rrect(0.06, 0.12, 0.94, 0.72, 0.06), body)
    c.add(rrect(0.12, 0.18, 0.88, 0.66, 0.02), screen)
    c.add(poly([(0.42, 0.72), (0.58, 0.72), (0.62, 0.84), (0.38, 0.84)]), stand)
    c.add(rrect(0.28, 0.83, 0.72, 0.89, 0.03), stand)


# ---- tab glyphs (template-like, in the accent colour) ----

def tab_computer():
    c = Canvas()
    c.add(minus(rrect(0.08, 0.14, 0.92, 0.70, 0.07), rrect(0.15, 0.21, 0.85, 0.63, 0.02)), TINT)
    c.add(poly([(0.43, 0.70), (0.57, 0.70), (0.60, 0.82), (0.40, 0.82)]), TINT)
    c.add(rrect(0.28, 0.81, 0.72, 0.88, 0.035), TINT)
    return c


def tab_discovered():
    c = Canvas()
    c.add(disc(0.5, 0.78, 0.08), TINT)
    for r in (0.22, 0.38, 0.54):
        c.add(ring(0.5, 0.78, r - 0.06, r, 45, 135), TINT)
    return c


def tab_manual():
    c = Canvas()
    for i, y in enumerate((0.25, 0.5, 0.75)):
        c.add(disc(0.16, y, 0.07), TINT)
        c.add(line(0.32, y, 0.88, y, 0.1), TINT)
    return c


def tab_settings():
    c = Canvas()
    teeth = []
    for k in range(8):
        a = math.radians(k * 45)
        teeth.append(line(0.5 + 0.28 * math.cos(a), 0.5 + 0.28 * math.sin(a),
                          0.5 + 0.42 * math.cos(a), 0.5 + 0.42 * math.sin(a), 0.14))
    gear = lambda x, y: ring(0.5, 0.5, 0.0, 0.33)(x, y) or any(t(x, y) for t in teeth)
    c.add(minus(gear, disc(0.5, 0.5, 0.13)), TINT)
    return c


def tab_help():
    c = Canvas()
    c.add(ring(0.5, 0.5, 0.36, 0.44), TINT)
    c.add(ring(0.5, 0.38, 0.09, 0.16, 300, 180), TINT)
    c.add(line(0.56, 0.49, 0.5, 0.56, 0.07), TINT)
    c.add(line(0.5, 0.56, 0.5, 0.6, 0.07), TINT)
    c.add(disc(0.5, 0.71, 0.045), TINT)
    return c


# ---- row icons (full colour) ----

def row_mac():
    c = Canvas()
    monitor(c, (205, 208, 214, 255), (66, 133, 244, 255))
    c.add(ring(0.5, 0.42, 0.09, 0.13), (255, 255, 255, 255))
    return c


def row_windows():
    c = Canvas()
    monitor(c, (60, 64, 72, 255), (0, 120, 215, 255))
    white = (255, 255, 255, 255)
    c.add(rrect(0.34, 0.26, 0.48, 0.40, 0.0), white)
    c.add(rrect(0.52, 0.26, 0.66, 0.40, 0.0), white)
    c.add(rrect(0.34, 0.44, 0.48, 0.58, 0.0), white)
    c.add(rrect(0.52, 0.44, 0.66, 0.58, 0.0), white)
    return c


def row_linux():
    c = Canvas()
    monitor(c, (60, 64, 72, 255), (30, 30, 30, 255))
    green = (120, 220, 120, 255)
    c.add(line(0.22, 0.30, 0.32, 0.40, 0.06), green)
    c.add(line(0.32, 0.40, 0.22, 0.50, 0.06), green)
    c.add(line(0.38, 0.52, 0.56, 0.52, 0.06), green)
    return c


def row_touch_panel():
    c = Canvas()
    c.add(rrect(0.14, 0.08, 0.86, 0.92, 0.1), (70, 74, 82, 255))
    c.add(rrect(0.2, 0.14, 0.8, 0.74, 0.03), (240, 160, 40, 255))
    c.add(disc(0.5, 0.83, 0.05), (200, 200, 205, 255))
    for x in (0.32, 0.5, 0.68):
        c.add(rrect(x - 0.07, 0.3, x + 0.07, 0.58, 0.02), (255, 255, 255, 230))
    return c


def row_generic():
    c = Canvas()
    monitor(c, (150, 155, 165, 255), (220, 225, 232, 255))
    return c


# ---- pictures of the empty server lists (the help placeholder) ----

GREY = (150, 158, 170, 255)
LIGHT = (226, 231, 238, 255)


def noserver_cloud():
    c = Canvas()
    cloud = lambda x, y: (disc(0.34, 0.5, 0.17)(x, y) or disc(0.55, 0.4, 0.22)(x, y) or disc(0.74, 0.53, 0.14)(x, y)
                          or rrect(0.2, 0.5, 0.86, 0.67, 0.08)(x, y))
    c.add(cloud, LIGHT)
    c.add(minus(cloud, lambda x, y: disc(0.34, 0.5, 0.14)(x, y) or disc(0.55, 0.4, 0.19)(x, y)
                or disc(0.74, 0.53, 0.11)(x, y) or rrect(0.23, 0.5, 0.83, 0.64, 0.06)(x, y)), GREY)
    c.add(line(0.5, 0.67, 0.5, 0.8, 0.03), GREY)
    c.add(rrect(0.36, 0.78, 0.64, 0.94, 0.03), GREY)
    c.add(rrect(0.39, 0.81, 0.61, 0.91, 0.01), LIGHT)
    return c


def noserver_radar():
    c = Canvas()
    for r in (0.16, 0.29, 0.42):
        c.add(ring(0.5, 0.55, r - 0.035, r), GREY)
    c.add(disc(0.5, 0.55, 0.06), GREY)
    c.add(poly([(0.5, 0.55), (0.9, 0.2), (0.94, 0.3)]), (150, 158, 170, 120))
    return c


def noserver_manual():
    c = Canvas()
    c.add(rrect(0.14, 0.16, 0.86, 0.86, 0.06), LIGHT)
    c.add(minus(rrect(0.14, 0.16, 0.86, 0.86, 0.06), rrect(0.17, 0.19, 0.83, 0.83, 0.04)), GREY)
    for y in (0.32, 0.48, 0.64):
        c.add(disc(0.28, y, 0.035), GREY)
        c.add(line(0.36, y, 0.62, y, 0.05), GREY)
    c.add(disc(0.78, 0.78, 0.15), (0, 122, 255, 255))
    c.add(line(0.78, 0.7, 0.78, 0.86, 0.04), (255, 255, 255, 255))
    c.add(line(0.7, 0.78, 0.86, 0.78, 0.04), (255, 255, 255, 255))
    return c


# ---- the help tab's row icons and the setup guide choices ----

def icon_share():
    c = Canvas()
    c.add(minus(rrect(0.18, 0.38, 0.82, 0.92, 0.08), rrect(0.25, 0.45, 0.75, 0.85, 0.04)), TINT)
    c.add(rrect(0.4, 0.35, 0.6, 0.5, 0.0), (255, 255, 255, 255))
    c.add(line(0.5, 0.1, 0.5, 0.62, 0.08), TINT)
    c.add(poly([(0.5, 0.04), (0.7, 0.26), (0.3, 0.26)]), TINT)
    return c


def icon_heart():
    c = Canvas()
    red = (222, 44, 60, 255)
    c.add(disc(0.34, 0.38, 0.19), red)
    c.add(disc(0.66, 0.38, 0.19), red)
    c.add(poly([(0.16, 0.44), (0.84, 0.44), (0.5, 0.88)]), red)
    return c


def icon_follow():
    c = Canvas()
    blue = (29, 155, 240, 255)
    c.add(rrect(0.08, 0.14, 0.92, 0.7, 0.14), blue)
    c.add(poly([(0.24, 0.66), (0.44, 0.66), (0.22, 0.9)]), blue)
    c.add(line(0.5, 0.26, 0.5, 0.58, 0.08), (255, 255, 255, 255))
    c.add(line(0.34, 0.42, 0.66, 0.42, 0.08), (255, 255, 255, 255))
    return c


def icon_like():
    c = Canvas()
    blue = (59, 89, 152, 255)
    c.add(rrect(0.06, 0.06, 0.94, 0.94, 0.16), blue)
    white = (255, 255, 255, 255)
    c.add(rrect(0.2, 0.46, 0.34, 0.8, 0.02), white)
    c.add(rrect(0.38, 0.44, 0.78, 0.8, 0.08), white)
    c.add(poly([(0.38, 0.48), (0.5, 0.2), (0.6, 0.24), (0.56, 0.48)]), white)
    return c


def guide_windows():
    c = row_windows()
    return c


def guide_mac():
    c = row_mac()
    return c


# ---- the sign-in form's field icons ----

def icon_email():
    c = Canvas()
    c.add(rrect(0.06, 0.2, 0.94, 0.8, 0.08), GREY)
    c.add(rrect(0.12, 0.26, 0.88, 0.74, 0.04), (255, 255, 255, 255))
    c.add(line(0.14, 0.3, 0.5, 0.56, 0.07), GREY)
    c.add(line(0.86, 0.3, 0.5, 0.56, 0.07), GREY)
    return c


def icon_lock():
    c = Canvas()
    c.add(ring(0.5, 0.38, 0.17, 0.25, 0, 180), GREY)
    c.add(rrect(0.25, 0.37, 0.33, 0.5, 0.0), GREY)
    c.add(rrect(0.67, 0.37, 0.75, 0.5, 0.0), GREY)
    c.add(rrect(0.16, 0.46, 0.84, 0.92, 0.08), GREY)
    c.add(disc(0.5, 0.64, 0.07), (255, 255, 255, 255))
    c.add(rrect(0.47, 0.66, 0.53, 0.8, 0.02), (255, 255, 255, 255))
    return c


# ---- the application icon ----

def app_icon():
    c = Canvas()
    c.add(rrect(0.04, 0.04, 0.96, 0.96, 0.2), (22, 92, 190, 255))
    c.add(rrect(0.16, 0.22, 0.84, 0.66, 0.05), (255, 255, 255, 255))
    c.add(rrect(0.21, 0.27, 0.79, 0.61, 0.02), (60, 160, 255, 255))
    c.add(poly([(0.44, 0.66), (0.56, 0.66), (0.59, 0.76), (0.41, 0.76)]), (255, 255, 255, 255))
    c.add(rrect(0.30, 0.75, 0.70, 0.80, 0.025), (255, 255, 255, 255))
    c.add(poly([(0.46, 0.36), (0.46, 0.56), (0.51, 0.51), (0.55, 0.59), (0.58, 0.575), (0.54, 0.49), (0.61, 0.49)]),
          (255, 255, 255, 255))
    return c


# The remote keypad's media and arrow keys: black glyphs on the white key.
KEY = (20, 20, 24, 255)


def tri(points):
    return poly(points)


def key_play():
    c = Canvas()
    c.add(tri([(0.30, 0.18), (0.80, 0.50), (0.30, 0.82)]), KEY)
    return c


def key_stop():
    c = Canvas()
    c.add(rrect(0.24, 0.24, 0.76, 0.76, 0.04), KEY)
    return c


def key_nexttrack():
    c = Canvas()
    c.add(tri([(0.16, 0.22), (0.46, 0.50), (0.16, 0.78)]), KEY)
    c.add(tri([(0.46, 0.22), (0.76, 0.50), (0.46, 0.78)]), KEY)
    c.add(rrect(0.76, 0.22, 0.84, 0.78, 0.01), KEY)
    return c


def key_previoustrack():
    c = Canvas()
    c.add(rrect(0.16, 0.22, 0.24, 0.78, 0.01), KEY)
    c.add(tri([(0.54, 0.22), (0.24, 0.50), (0.54, 0.78)]), KEY)
    c.add(tri([(0.84, 0.22), (0.54, 0.50), (0.84, 0.78)]), KEY)
    return c


def key_fastforward():
    c = Canvas()
    c.add(tri([(0.18, 0.22), (0.50, 0.50), (0.18, 0.78)]), KEY)
    c.add(tri([(0.50, 0.22), (0.82, 0.50), (0.50, 0.78)]), KEY)
    return c


def key_rewind():
    c = Canvas()
    c.add(tri([(0.50, 0.22), (0.18, 0.50), (0.50, 0.78)]), KEY)
    c.add(tri([(0.82, 0.22), (0.50, 0.50), (0.82, 0.78)]), KEY)
    return c


def speaker(c):
    c.add(rrect(0.10, 0.38, 0.26, 0.62, 0.02), KEY)
    c.add(tri([(0.22, 0.38), (0.44, 0.18), (0.44, 0.82), (0.22, 0.62)]), KEY)


def key_mute():
    c = Canvas()
    speaker(c)
    c.add(line(0.58, 0.36, 0.86, 0.64, 0.08), KEY)
    c.add(line(0.58, 0.64, 0.86, 0.36, 0.08), KEY)
    return c


def key_volumedown():
    c = Canvas()
    speaker(c)
    c.add(ring(0.44, 0.50, 0.14, 0.21, 320, 40), KEY)
    return c


def key_volumeup():
    c = Canvas()
    speaker(c)
    c.add(ring(0.44, 0.50, 0.14, 0.21, 320, 40), KEY)
    c.add(ring(0.44, 0.50, 0.29, 0.36, 320, 40), KEY)
    return c


def arrow(angle):
    """An arrow pointing right, turned by `angle` degrees anticlockwise."""
    shaft = [(0.18, 0.44), (0.56, 0.44), (0.56, 0.56), (0.18, 0.56)]
    head = [(0.50, 0.24), (0.84, 0.50), (0.50, 0.76)]
    a = math.radians(angle)

    def turn(pts):
        out = []
        for x, y in pts:
            dx, dy = x - 0.5, y - 0.5
            out.append((0.5 + dx * math.cos(a) + dy * math.sin(a), 0.5 - dx * math.sin(a) + dy * math.cos(a)))
        return out

    c = Canvas()
    c.add(poly(turn(shaft)), KEY)
    c.add(poly(turn(head)), KEY)
    return c


def main():
    tabs = {"computer_icon": tab_computer, "discovered_icon": tab_discovered, "manual_icon": tab_manual,
            "settings_icon": tab_settings, "help_icon": tab_help}
    rows = {"mac_icon_scaled": row_mac, "microsoft_icon": row_windows, "tux_icon": row_linux,
            "amx_icon": row_touch_panel, "generic_computer_icon": row_generic}
    for name, draw in tabs.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 30, 30, c.render(30))
        png(os.path.join(HERE, name + "@2x.png"), 60, 60, c.render(60))
    for name, draw in rows.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 29, 29, c.render(29))
        png(os.path.join(HERE, name + "@2x.png"), 58, 58, c.render(58))
    for name, draw in {"noserver-cloud-light": noserver_cloud, "noserver-radar-light": noserver_radar,
                       "noserver-manual-light": noserver_manual}.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 160, 160, c.render(160))
        png(os.path.join(HERE, name + "-ipad.png"), 240, 240, c.render(240))
    for name, draw in {"share_icon": icon_share, "redheart": icon_heart, "twitter-icon2": icon_follow,
                       "facebook-icon2": icon_like}.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 29, 29, c.render(29))
        png(os.path.join(HERE, name + "@2x.png"), 58, 58, c.render(58))
    for name, draw in {"winlogocool": guide_windows, "maclogocool": guide_mac}.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 72, 72, c.render(72))
        png(os.path.join(HERE, name + "@2x.png"), 144, 144, c.render(144))
    for name, draw in {"email-icon": icon_email, "lock-icon": icon_lock}.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 24, 24, c.render(24))
        png(os.path.join(HERE, name + "@2x.png"), 48, 48, c.render(48))
    keys = {"play": key_play, "stop": key_stop, "nexttrack": key_nexttrack, "previoustrack": key_previoustrack,
            "fastforward": key_fastforward, "rewind": key_rewind, "mute": key_mute, "volumedown": key_volumedown,
            "volumeup": key_volumeup, "right": lambda: arrow(0), "up": lambda: arrow(90), "left": lambda: arrow(180),
            "down": lambda: arrow(270)}
    for name, draw in keys.items():
        c = draw()
        png(os.path.join(HERE, name + ".png"), 28, 28, c.render(28))
        png(os.path.join(HERE, name + "@2x.png"), 56, 56, c.render(56))
    icon = app_icon()
    png(os.path.join(HERE, "quenlo_logo.png"), 80, 80, icon.render(80))
    png(os.path.join(HERE, "quenlo_logo@2x.png"), 160, 160, icon.render(160))
    for size in (48, 256):
        png(os.path.join(HERE, "quenlo-%d.png" % size), size, size, icon.render(size))


if __name__ == "__main__":
    main()
