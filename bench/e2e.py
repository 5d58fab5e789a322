#!/usr/bin/env python3
"""End-to-end benchmark: our client against the native viewers, each alone in an Xvfb of its
own, taking turns on the same busy desktop for the same time with the same settings.

VNC: the application and TigerVNC's vncviewer on one Xvnc of the chosen size (1920x1080 by
default, --size 4k for 3840x2160) that xbusy keeps busy: 32-bit colour, Tight with JPEG
quality 5 and compression level 5, CopyRect, updates asked for back to back, the window
showing the screen at 1:1. For each client: the megapixels it received in the busy phase
(from Xvnc's own statistics), CPU milliseconds per received megapixel, peak RSS, launch to
first full frame, start-up CPU (up to that frame) and idle CPU (a still screen, counted once
the client settled after that frame: Xvnc's lossless refresh and the fade are over), against the targets of the issue that set them.

RDP (--rdp, at 1920x1080): the application and FreeRDP's xfreerdp on one freerdp-shadow
server of an Xvfb desktop that xbusy keeps busy: CPU of the busy phase and peak RSS. With
--smaps, each RDP client's resident memory by mapping at the end of its busy phase (the
anonymous memory, the heap, SysV shared memory, each library), the raw smaps of every run
kept in the logs folder.

    bench/e2e.py TOOLS_DIR QUENLO [--size 1920x1080|4k] [--seconds 30] [--runs 3]
                                  [--renderers software] [--rdp | --rdp-only] [--profile] [--smaps]

The clients alternate, run after run; every figure is the median of the runs with their
minimum and maximum in brackets. The machine's load shows in the spread: wall-clock figures
(first frame, received megapixels) suffer from other work, CPU time and RSS much less.

The application opens its saved computer from its list as a user would: a click on the
row once it is drawn, looked at until it is taken (the row selected or the connection made).

TOOLS_DIR holds xbusy, screenmatch and save_computer (the bench build folder). Use
bench/e2e.sh, which builds everything and calls this. Everything runs on 127.0.0.1; every
X server picks a free display itself and every server a free port, which the bench sees it
listen on before it goes on; every client has its own HOME and XDG folders (and no session
bus), so runs beside other work do not meet it. Every process started here is stopped by
its id.
"""
import argparse
import ctypes
import ctypes.util
import glob
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1920, 1080
# The session's toolbar above the picture: our window is that much taller, so that it
# shows the screen at 1:1 as vncviewer's window does.
TOOLBAR = 44
TICK = os.sysconf("SC_CLK_TCK")
# A still screen after the first frame, long enough for a tenth of a percent of a core.
IDLE_SECONDS = 10.0
# The longest wait for a client to settle after its first frame before idle counts.
SETTLE_LIMIT = 30.0
# The longest wait for a client's first full frame, from its launch.
FRAME_LIMIT = 180
RDP_WIDTH, RDP_HEIGHT = 1920, 1080


def free_port():
    """A port of 127.0.0.1 that is free now; another program may take it before the server
    binds it, so servers are started through listening_server()."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_sockets(pid):
    """The TCP sockets a process holds: (local port, remote address, remote port, state) each,
    the state as the kernel's hex code ("0A" listening, "01" established, "02" connecting)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    found = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[9] in inodes:
                local, remote = fields[1].rsplit(":", 1), fields[2].rsplit(":", 1)
                found.append((int(local[1], 16), remote[0], int(remote[1], 16), fields[3]))
    return found


def listens_on(pid, port):
    return any(s[0] == port and s[3] == "0A" for s in tcp_sockets(pid))


def connected_to(pid, port):
    """Whether a process has a connection (made or on its way) to a port of this machine."""
    return any(s[2] == port and s[3] in ("01", "02") for s in tcp_sockets(pid))


# How long a server may take to come up on a busy machine before the run gives up.
SERVER_LIMIT = 60.0
# Tries of another free port when something else took the chosen one first.
PORT_TRIES = 8


class Procs:
    """Every process started here, stopped by its id at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p, 5)


def start_x_server(procs, args, log):
    """Starts an X server that picks a free display itself (-displayfd); returns (process,
    ':N'), or (None, None) when the server ended before it had a display."""
    r, w = os.pipe()
    p = procs.start(args + ["-displayfd", str(w)], pass_fds=(w,), stdout=log, stderr=subprocess.STDOUT)
    os.close(w)
    number = b""
    end = time.monotonic() + SERVER_LIMIT
    with os.fdopen(r, "rb", buffering=0) as f:
        while not number.endswith(b"\n") and time.monotonic() < end:
            if not select.select([f], [], [], 0.5)[0]:
                continue
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip().isdigit():
        procs.stop(p)
        return None, None
    return p, ":" + number.decode().strip()


def x_server(procs, args, log):
    """Starts an X server on a free display; returns (process, ':N')."""
    p, display = start_x_server(procs, args, log)
    if not p:
        raise SystemExit("e2e: an X server did not start: " + " ".join(args))
    return p, display


def listening_server(procs, name, start):
    """Starts a server on a free port of 127.0.0.1 and waits until that very process listens
    there: start(port) starts it and returns (process, anything). A server that finds its port
    taken by someone else meanwhile ends, and another port is tried. Returns (process, port,
    anything)."""
    for _ in range(PORT_TRIES):
        port = free_port()
        p, extra = start(port)
        if p is None:
            continue
        end = time.monotonic() + SERVER_LIMIT
        while p.poll() is None and time.monotonic() < end:
            if listens_on(p.pid, port):
                return p, port, extra
            time.sleep(0.05)
        if p.poll() is None:
            raise SystemExit(f"e2e: {name} does not listen on port {port} after {SERVER_LIMIT:.0f} s")
        procs.stop(p)
    raise SystemExit(f"e2e: {name} found no free port in {PORT_TRIES} tries")


def client_env(work, name, display):
    """The environment of one client: its own HOME with its own XDG folders in it (the runtime
    folder private, as a login's is), the given X display, no Wayland and no session bus, so
    that nothing of the user's (settings, history, caches, a keyring) and nothing of another
    run is read or written."""
    home = tempfile.mkdtemp(prefix=name + "-", dir=work)
    os.chmod(home, 0o700)
    env = dict(os.environ)
    for var in ("WAYLAND_DISPLAY", "XAUTHORITY", "SDL_VIDEODRIVER", "SDL_RENDER_DRIVER", "DBUS_SESSION_BUS_ADDRESS",
                "XDG_SESSION_TYPE"):
        env.pop(var, None)
    env.update(HOME=home, DISPLAY=display)
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(home, sub)
        os.mkdir(path, 0o700)
        env[var] = path
    # A bus address that leads nowhere: without one, D-Bus would start a bus of its own on
    # the X display and leave it running.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(env["XDG_RUNTIME_DIR"], "no-bus")
    return env


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def smaps_breakdown(pid):
    """Resident KiB of a process by mapping: anonymous memory, the heap, SysV shared memory,
    each library and the rest, largest first."""
    sums = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    path = head[5] if len(head) > 5 else ""
                    if not path:
                        name = "[anon]"
                    elif path.startswith("/SYSV"):
                        name = "[SysV shm]"
                    elif path.startswith("["):
                        name = path
                    else:
                        name = os.path.basename(path)
                elif head[0] == "Rss:" and name:
                    sums[name] = sums.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(sums.items(), key=lambda kv: -kv[1])


SMAPS_RUNS = {}


def print_smaps(client, pid, work, limit=25):
    rows = smaps_breakdown(pid)
    total = sum(v for _, v in rows)
    run = SMAPS_RUNS[client] = SMAPS_RUNS.get(client, 0) + 1
    path = os.path.join(work, f"{client}-{run}.smaps.txt")
    try:
        with open(f"/proc/{pid}/smaps") as src, open(os.path.join(work, f"{client}-{run}.smaps"), "w") as raw:
            raw.write(src.read())
    except OSError:
        pass
    with open(path, "w") as f:
        for k, v in rows:
            f.write(f"{v:>8} KiB  {k}\n")
    print(f"  {client}: {total / 1024:.1f} MiB resident at the end of the busy phase; largest mappings "
          f"(all in {path}, the raw smaps beside it):")
    for k, v in rows[:limit]:
        print(f"    {v / 1024:7.1f} MiB  {k}")


def encoded_pixels(log_path, start):
    """Pixels Xvnc sent to the connection whose statistics follow byte `start` of its log."""
    with open(log_path, errors="replace") as f:
        f.seek(start)
        text = f.read()
    # EncodeManager's summary line: "  Total: N rects, N pixels" (with k/M/G units).
    m = re.findall(r"Total:\s*([\d.]+\s*[kMG]?)\s*rects,\s*([\d.]+\s*[kMG]?)\s*pixels", text)
    if not m:
        return None
    value = m[-1][1].replace(" ", "")
    unit = {"k": 1e3, "M": 1e6, "G": 1e9}.get(value[-1], 1)
    return float(value.rstrip("kMG")) * unit


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Pixels:
    """A rectangle read from the X server: its red, green and blue channels, a byte a pixel
    each, row after row."""

    def __init__(self, width, height, r, g, b):
        self.width, self.height, self.r, self.g, self.b = width, height, r, g, b

    def at(self, x, y):
        i = y * self.width + x
        return self.r[i], self.g[i], self.b[i]

    def any_below(self, level):
        """Whether some pixel has all three channels below level (dark)."""
        under = bytes(1 if v < level else 0 for v in range(256))
        both = int.from_bytes(self.r.translate(under), "little") & int.from_bytes(self.g.translate(under), "little")
        return bool(both & int.from_bytes(self.b.translate(under), "little"))

    def __eq__(self, other):
        return isinstance(other, Pixels) and (self.width, self.height, self.r, self.g, self.b) == \
            (other.width, other.height, other.r, other.g, other.b)


class XDisplay:
    """Reads windows' pixels straight from an X server and gives it pointer and key events
    through its XTEST extension (a screenshot tool takes a third of a second for a whole
    window, and xdotool as long to start on a busy machine, which would count against the
    client)."""

    def __init__(self, display):
        libs = {name: ctypes.util.find_library(name) for name in ("X11", "Xtst")}
        if not all(libs.values()):
            raise SystemExit("e2e: libX11 and libXtst are needed (libx11-6, libxtst6)")
        self.x = ctypes.CDLL(libs["X11"])
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.POINTER(_XImage), ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst = ctypes.CDLL(libs["Xtst"])
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        # A window that goes away between the search and the read is not fatal.
        self.on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(ctypes.cast(self.on_error, ctypes.c_void_p))
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"e2e: cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def window_named(self, name):
        """A top-level window of that title (WM_NAME), or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(n)):
            return None
        found = None
        try:
            for i in range(n.value):
                title = ctypes.c_char_p()
                if self.x.XFetchName(self.dpy, children[i], ctypes.byref(title)) and title.value is not None:
                    same = title.value == name.encode()
                    self.x.XFree(title)
                    if same:
                        found = children[i]
                        break
        finally:
            if children:
                self.x.XFree(children)
        return found

    def read(self, drawable, x, y, width, height):
        """The pixels of a rectangle of a window (None when it cannot be read)."""
        ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF
        img = self.x.XGetImage(self.dpy, int(drawable), x, y, width, height, ALL_PLANES, ZPIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel == 32 and im.byte_order == 0 and (im.red_mask, im.green_mask, im.blue_mask) == \
                    (0xFF0000, 0xFF00, 0xFF):
                stride = im.bytes_per_line
                data = ctypes.string_at(im.data, stride * height)
                if stride != 4 * width:
                    data = b"".join(data[row * stride:row * stride + 4 * width] for row in range(height))
                return Pixels(width, height, data[2::4], data[1::4], data[0::4])
            r, g, b = bytearray(), bytearray(), bytearray()
            shifts = [(m, (m & -m).bit_length() - 1, m >> ((m & -m).bit_length() - 1))
                      for m in (im.red_mask, im.green_mask, im.blue_mask)]
            for yy in range(height):
                for xx in range(width):
                    p = self.x.XGetPixel(img, xx, yy)
                    for out, (mask, shift, top) in zip((r, g, b), shifts):
                        out.append(((p & mask) >> shift) * 255 // max(top, 1))
            return Pixels(width, height, bytes(r), bytes(g), bytes(b))
        finally:
            self.x.XDestroyImage(img)

    def move(self, x, y, window=None):
        """Moves the pointer to a point of the screen, or of a window."""
        if window is not None:
            rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
            if not self.x.XTranslateCoordinates(self.dpy, int(window), self.root, x, y, ctypes.byref(rx),
                                                ctypes.byref(ry), ctypes.byref(child)):
                return
            x, y = rx.value, ry.value
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XSync(self.dpy, 0)

    def click(self):
        """A click of the first button where the pointer is, held for a moment as a hand does."""
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.02)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x.XSync(self.dpy, 0)

    def key(self, name):
        """A press of the key of that X key name ("Return")."""
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.x.XSync(self.dpy, 0)
        time.sleep(0.02)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


# The list of computers: its navigation bar's light grey, a row's white and its separator
# line.
HEADING = (0xF5, 0xF5, 0xF5)
WHITE = (0xFF, 0xFF, 0xFF)
SEPARATOR = (0xC7, 0xC7, 0xCC)
# Where the list is read and clicked: right of the row's name, left of its buttons.
LIST_X = 300
ROW_LEAST, ROW_LIMIT = 20, 120


def near(rgb, want, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


def first_row(column):
    """The first row of the list in a column of the window's pixels (a Pixels one wide), not
    selected: its top and its separator line, or None while the list shows no such row. A
    row shows as white under the navigation bar down to its separator line; an empty list is
    white all the way down."""
    y, h = 0, column.height
    while y < h and not near(column.at(0, y), HEADING, 2):
        y += 1
    while y < h and near(column.at(0, y), HEADING, 2):
        y += 1
    # The bar's own bottom line.
    if y < h and column.at(0, y) != WHITE:
        y += 1
    top = y
    while y < h and y - top < ROW_LIMIT and column.at(0, y) == WHITE:
        y += 1
    if y >= h or not ROW_LEAST <= y - top < ROW_LIMIT or not near(column.at(0, y), SEPARATOR, 12):
        return None
    return top, y


def selected_blue(rgb):
    """The selected row's blue, also while the window fades as the session comes."""
    r, g, b = rgb
    return r <= 0x20 and b >= 0x60 and b - g >= 0x30


# After a click on the row, how long the bench waits for it to be taken (the row selected or
# the session connecting) before it clicks again, and how long for a list with the row; how
# long the row must show selected (a press cut short shows the same blue for a moment).
CLICK_WAIT = 10.0
LIST_LIMIT = 120.0
SELECTED_FOR = 0.3


def open_first_computer(display, pid, port):
    """The application opens on the list of saved computers: a click on the first row once it
    is drawn (the list shows an instant before the catalogue is read, without its row), then a
    wait until the click is seen taken: the row selected, or the client connecting to the
    server. A click the client did not take (a while later the row still shows unselected and
    nothing connects) is given again, as a user would."""
    end = time.monotonic() + LIST_LIMIT
    xd = XDisplay(display)
    try:
        wid = row = clicked = selected = None
        while time.monotonic() < end:
            if connected_to(pid, port):
                return True
            if not wid:
                wid = xd.window_named("Quenlo")
                if wid:
                    # The pointer rests over the window before it clicks: a click that comes
                    # with the pointer's arrival may go with a change of focus.
                    xd.move(LIST_X, 300, wid)
            column = xd.read(wid, LIST_X, 0, 1, 400) if wid else None
            if column and row and selected_blue(column.at(0, (row[0] + row[1]) // 2)):
                selected = selected or time.monotonic()
                if time.monotonic() - selected >= SELECTED_FOR:
                    return True
            elif column:
                selected = None
                found = first_row(column)
                if found and (clicked is None or time.monotonic() - clicked >= CLICK_WAIT):
                    # The row's name must be in as well: the row holds dark text.
                    band = xd.read(wid, 0, found[0], LIST_X, found[1] - found[0])
                    if band and band.any_below(80):
                        row, clicked = found, time.monotonic()
                        xd.move(LIST_X, (row[0] + row[1]) // 2, wid)
                        xd.click()
            time.sleep(0.02)
    finally:
        xd.close()
    return False


def thread_cpu_times(pid):
    """CPU time of each live thread of a process, in seconds with nanosecond steps (the
    scheduler's own accounting), for short intervals that clock ticks measure too coarsely."""
    times = {}
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                times[path.split("/")[4]] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return times


def cpu_seconds_between(before, after):
    """CPU time spent between two thread_cpu_times(): threads that started meanwhile count
    whole; a thread that ended meanwhile takes its last part with it."""
    return sum(t - before.get(tid, 0.0) for tid, t in after.items())


def settle_seconds(pid):
    """Waits until the client is still after its first frame: a second in which it spent at
    most a millisecond of CPU (SETTLE_LIMIT at most); returns the seconds that took."""
    start = time.monotonic()
    before = thread_cpu_times(pid)
    while time.monotonic() - start < SETTLE_LIMIT:
        time.sleep(1.0)
        now = thread_cpu_times(pid)
        if cpu_seconds_between(before, now) <= 0.001:
            break
        before = now
    return time.monotonic() - start


class PointerNudge(threading.Thread):
    """The session draws a pointer of its own until the mouse moves over the picture: keeps
    it moving a pixel there, ten times a second, until stopped (once the first frame is
    seen)."""

    def __init__(self, display):
        super().__init__(daemon=True)
        self.display = display
        self.done = threading.Event()
        self.start()

    def run(self):
        xd = XDisplay(self.display)
        try:
            x = 700
            while not self.done.wait(0.1):
                xd.move(x, 600)
                x = 1401 - x
        finally:
            xd.close()

    def stop(self):
        self.done.set()
        self.join()


def one_run(args, procs, work, xvnc_display, xvnc_port, xvnc_log, client, renderer):
    """One client alone for start-up, idle and busy phases; returns its figures."""
    busy = procs.start([os.path.join(args.tools, "xbusy"), xvnc_display, str(args.seconds), "--wait"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if busy.stdout.readline().strip() != b"ready":
        raise SystemExit("e2e: xbusy did not start")
    with open(os.path.join(work, "xvfb.log"), "ab") as log:
        # Larger than the windows: a viewer makes a window of the whole screen smaller.
        xvfb, display = x_server(procs, ["Xvfb", "-screen", "0", f"{WIDTH}x{HEIGHT + 120}x24", "-nolisten", "tcp"],
                                 log)
    env = client_env(work, client, display)
    if client == "quenlo":
        subprocess.run([os.path.join(args.tools, "save_computer"), "127.0.0.1", str(xvnc_port)], env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if renderer != "default":
            env["SDL_RENDER_DRIVER"] = renderer
        # The saved computer (full colour, fast refresh) opens from the list.
        cmd = [args.quenlo, "--size", f"{WIDTH}x{HEIGHT + TOOLBAR}"]
    else:
        cmd = ["vncviewer", "-SecurityTypes", "None", "-PreferredEncoding", "Tight", "-AutoSelect=0",
               "-FullColor=1", "-QualityLevel", "5", "-CompressLevel", "5", "-Shared=1",
               "-geometry", f"{WIDTH}x{HEIGHT}+0+0", f"127.0.0.1::{xvnc_port}"]
    log_mark = os.path.getsize(xvnc_log)
    top = TOOLBAR if client == "quenlo" else 0
    match = procs.start([os.path.join(args.tools, "screenmatch"), xvnc_display, display, str(FRAME_LIMIT), str(top)],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = open(os.path.join(work, f"{client}-{renderer}.log"), "ab")
    viewer = procs.start(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
    if client == "quenlo" and not open_first_computer(display, viewer.pid, xvnc_port):
        raise SystemExit(f"e2e: quenlo did not open the computer from its list (see {out.name})")
    nudge = PointerNudge(display) if client == "quenlo" else None
    first = match.stdout.read().strip()
    if nudge:
        nudge.stop()
    match.wait()
    procs.stop(match)
    if not first:
        for disp, name in ((display, "viewer"), (xvnc_display, "server")):
            subprocess.run(["sh", "-c", f"DISPLAY={disp} import -window root {work}/{client}-{renderer}-{name}.png"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["sh", "-c", f"gdb -p {viewer.pid} -batch -ex 'thread apply all bt 15' > {work}/{client}-{renderer}-stuck.txt 2>&1"],
                       stdin=subprocess.DEVNULL, timeout=60)
        procs.stop(viewer)
        procs.stop(busy)
        procs.stop(xvfb)
        raise SystemExit(f"e2e: {client} showed no full frame within {FRAME_LIMIT} s (see {out.name})")
    startup_cpu = cpu_seconds(viewer.pid)
    # Idle: the screen holds still (xbusy waits for its signal). Xvnc still sends a lossless
    # refresh of the JPEG picture for a while after the first frame (in small pieces to a
    # client without fences), and the fade may still run: idle counts from when that settled.
    settle = settle_seconds(viewer.pid)
    idle_from = thread_cpu_times(viewer.pid)
    time.sleep(IDLE_SECONDS)
    idle_cpu = cpu_seconds_between(idle_from, thread_cpu_times(viewer.pid))
    before_busy = cpu_seconds(viewer.pid)
    perf = None
    if args.profile:
        # Samples of the busy phase only, with call graphs (perf report -i FILE).
        data = os.path.join(work, f"{client}-{renderer}-{WIDTH}x{HEIGHT}.perf.data")
        perf = procs.start(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-p", str(viewer.pid),
                            "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    busy.send_signal(signal.SIGUSR1)
    busy.wait(args.seconds + 30)
    procs.stop(busy)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
        procs.stop(perf)
    time.sleep(1.0)  # the last updates drain
    busy_cpu = cpu_seconds(viewer.pid) - before_busy
    rss = peak_rss_mib(viewer.pid)
    procs.stop(viewer, 15)
    procs.stop(xvfb)
    out.close()
    time.sleep(0.5)  # Xvnc logs the connection's statistics as it closes
    pixels = encoded_pixels(xvnc_log, log_mark)
    if not pixels:
        raise SystemExit(f"e2e: no statistics in {xvnc_log} for {client}")
    # The first full frame is part of start-up: only the busy phase's pixels count.
    busy_mp = max(pixels - WIDTH * HEIGHT, 1) / 1e6
    return {
        "megapixels": busy_mp,
        "cpu_ms_per_mp": busy_cpu * 1000 / busy_mp,
        "rss": rss,
        "first_frame": float(first),
        "startup_cpu": startup_cpu,
        "idle_pct": idle_cpu / IDLE_SECONDS * 100,
        "settle": settle,
    }


# key, title, format, target: (kind, value) with kind "ratio" (ours / theirs at most or,
# with ">=", at least the value), "plus" (ours at most theirs plus the value) or "abs"
# (ours at most the value).
VNC_ROWS = [
    ("megapixels", "received megapixels in the busy phase", "{:.0f}", (">=", 1.0)),
    ("cpu_ms_per_mp", "CPU ms per received megapixel", "{:.2f}", ("<=", 1.0)),
    ("rss", "peak RSS MiB", "{:.0f}", ("<=", 1.5)),
    ("first_frame", "launch to first full frame s", "{:.2f}", ("plus", 0.75)),
    ("startup_cpu", "start-up CPU s", "{:.2f}", ("<=", 1.5)),
    ("settle", "settled after first frame s (no target)", "{:.1f}", ("none", 0)),
    ("idle_pct", f"idle CPU % of a core ({IDLE_SECONDS:.0f} s, once settled)", "{:.2f}", ("abs", 0.2)),
]


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}, {fmt.format(max(values))}]"


def print_table(title, names, results, rows):
    """One line per figure: each client's median [min, max], the ratio of the medians, the
    target and whether the medians meet it."""
    theirs_name, ours_name = names
    print(f"\n{title}")
    width = max(len(r[1]) for r in rows) + 2
    print(f"  {'':{width}} {theirs_name:>24} {ours_name:>24} {'ratio':>7}  {'target':<22} meets")
    for key, label, fmt, (kind, value) in rows:
        theirs = [r[key] for r in results[theirs_name]]
        ours = [r[key] for r in results[ours_name]]
        mt, mo = statistics.median(theirs), statistics.median(ours)
        ratio = mo / mt if mt > 0 else float("inf")
        if kind == ">=":
            target, ok = f"ratio >= {value}", ratio >= value
        elif kind == "<=":
            target, ok = f"ratio <= {value}", ratio <= value
        elif kind == "plus":
            target, ok = f"<= {theirs_name} + {value} s", mo <= mt + value
        elif kind == "abs":
            target, ok = f"<= {value}", mo <= value
        else:
            target, ok = "", True
        ratio_text = f"{ratio:.2f}" if mt > 0 else "-"
        print(f"  {label:{width}} {spread(theirs, fmt):>24} {spread(ours, fmt):>24} {ratio_text:>7}  {target:<22} "
              f"{('yes' if ok else 'no') if target else ''}")
    sys.stdout.flush()


def vnc_part(args, procs, work):
    xvnc_log = os.path.join(work, "xvnc.log")

    def start(port):
        with open(xvnc_log, "ab") as log:
            return start_x_server(procs, [
                "Xvnc", "-rfbport", str(port), "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "None",
                "-geometry", f"{WIDTH}x{HEIGHT}", "-depth", "24", "-nolisten", "tcp", "-noreset",
                "-AlwaysShared", "-Log", "*:stderr:30"], log)

    xvnc, port, xvnc_display = listening_server(procs, "Xvnc", start)
    print(f"VNC: {WIDTH}x{HEIGHT} Xvnc busy with xbusy for {args.seconds:.0f} s after {IDLE_SECONDS:.0f} s still "
          f"(counted once the client settled: a second with at most 1 ms of CPU), "
          f"{args.runs} alternating run(s); median [min, max]")
    for renderer in args.renderers.split(","):
        results = {"vncviewer": [], "quenlo": []}
        for _ in range(args.runs):
            for client in ("vncviewer", "quenlo"):
                results[client].append(one_run(args, procs, work, xvnc_display, port, xvnc_log, client, renderer))
        print_table(f"renderer: {renderer}, {WIDTH}x{HEIGHT}", ("vncviewer", "quenlo"), results, VNC_ROWS)
    procs.stop(xvnc)


def shadow_fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], capture_output=True,
                         text=True, stdin=subprocess.DEVNULL).stdout.strip()
    return out.split("=", 1)[1].lower() if "=" in out else ""


def rdp_run(args, procs, work, desktop, port, fingerprint, client):
    """One RDP client alone on the shadowed desktop: connect, then the busy phase."""
    busy = procs.start([os.path.join(args.tools, "xbusy"), desktop, str(args.seconds), "--wait"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if busy.stdout.readline().strip() != b"ready":
        raise SystemExit("e2e: xbusy did not start")
    with open(os.path.join(work, "xvfb.log"), "ab") as log:
        xvfb, display = x_server(procs, ["Xvfb", "-screen", "0", f"{RDP_WIDTH}x{RDP_HEIGHT + 120}x24", "-nolisten", "tcp"],
                                 log)
    env = client_env(work, "rdp-" + client, display)
    if client == "quenlo":
        env["SDL_RENDER_DRIVER"] = "software"
        subprocess.run([os.path.join(args.tools, "save_computer"), "127.0.0.1", str(port), "--rdp",
                        f"{RDP_WIDTH}x{RDP_HEIGHT}", fingerprint], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cmd = [args.quenlo, "--size", f"{RDP_WIDTH}x{RDP_HEIGHT + TOOLBAR}"]
    else:
        # The same colour depth as the application asks for; the certificate taken as it is.
        cmd = ["xfreerdp", f"/v:127.0.0.1:{port}", "/cert:ignore", "/sec:tls", "/bpp:32",
               f"/size:{RDP_WIDTH}x{RDP_HEIGHT}"]
    top = TOOLBAR if client == "quenlo" else 0
    match = procs.start([os.path.join(args.tools, "screenmatch"), desktop, display, str(FRAME_LIMIT), str(top)],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = open(os.path.join(work, f"rdp-{client}.log"), "ab")
    viewer = procs.start(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
    nudge = None
    if client == "quenlo":
        if not open_first_computer(display, viewer.pid, port):
            raise SystemExit(f"e2e: quenlo did not open the computer from its list (see {out.name})")
        nudge = PointerNudge(display)
    first = match.stdout.read().strip()
    if nudge:
        nudge.stop()
    match.wait()
    procs.stop(match)
    if not first:
        subprocess.run(["sh", "-c", f"DISPLAY={display} import -window root {work}/rdp-{client}-viewer.png"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.stop(viewer)
        procs.stop(busy)
        procs.stop(xvfb)
        raise SystemExit(f"e2e: {client} showed no RDP desktop within {FRAME_LIMIT} s (see {out.name})")
    time.sleep(1.0)
    before = cpu_seconds(viewer.pid)
    busy.send_signal(signal.SIGUSR1)
    busy.wait(args.seconds + 30)
    procs.stop(busy)
    time.sleep(1.0)
    busy_cpu = cpu_seconds(viewer.pid) - before
    rss = peak_rss_mib(viewer.pid)
    if args.smaps:
        print_smaps(client, viewer.pid, work)
    procs.stop(viewer, 15)
    procs.stop(xvfb)
    out.close()
    return {"busy_cpu": busy_cpu, "rss": rss, "first_frame": float(first)}


RDP_ROWS = [
    ("busy_cpu", "CPU s in the busy phase", "{:.2f}", ("info", 0)),
    ("rss", "peak RSS MiB", "{:.0f}", ("<=", 1.2)),
]


def rdp_part(args, procs, work):
    with open(os.path.join(work, "xvfb.log"), "ab") as log:
        _, desktop = x_server(procs, ["Xvfb", "-screen", "0", f"{RDP_WIDTH}x{RDP_HEIGHT}x24", "-nolisten", "tcp",
                                      "-noreset"], log)
    env = client_env(work, "shadow", desktop)

    def start(port):
        with open(os.path.join(work, "shadow.log"), "ab") as log:
            return procs.start(["freerdp-shadow-cli", "/bind-address:127.0.0.1", f"/port:{port}", "-auth", "/sec:tls"],
                               env=env, stdout=log, stderr=subprocess.STDOUT), None

    shadow, port, _ = listening_server(procs, "freerdp-shadow-cli", start)
    cert = os.path.join(env["XDG_CONFIG_HOME"], "freerdp", "shadow", "shadow.crt")
    end = time.monotonic() + SERVER_LIMIT
    while not os.path.exists(cert) and time.monotonic() < end:
        time.sleep(0.1)
    fingerprint = shadow_fingerprint(cert)
    if not fingerprint:
        raise SystemExit(f"e2e: no certificate from freerdp-shadow-cli ({cert})")
    print(f"\nRDP: a {RDP_WIDTH}x{RDP_HEIGHT} Xvfb desktop busy with xbusy for {args.seconds:.0f} s through "
          f"freerdp-shadow-cli (TLS), {args.runs} alternating run(s); median [min, max]")
    results = {"xfreerdp": [], "quenlo": []}
    for _ in range(args.runs):
        for client in ("xfreerdp", "quenlo"):
            results[client].append(rdp_run(args, procs, work, desktop, port, fingerprint, client))
    print_table(f"RDP, {RDP_WIDTH}x{RDP_HEIGHT}", ("xfreerdp", "quenlo"), results, RDP_ROWS)
    procs.stop(shadow)


def main():
    global WIDTH, HEIGHT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tools")
    ap.add_argument("quenlo")
    ap.add_argument("--size", default="1920x1080", help="the VNC screen: WIDTHxHEIGHT, 1080p or 4k")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--renderers", default="software",
                    help="SDL renderers to compare with, e.g. software,opengl (OpenGL is llvmpipe under Xvfb)")
    ap.add_argument("--rdp", action="store_true", help="also compare with xfreerdp on freerdp-shadow (1920x1080)")
    ap.add_argument("--rdp-only", action="store_true", help="only the RDP comparison")
    ap.add_argument("--profile", action="store_true",
                    help="record each client's busy phase with perf into the logs folder")
    ap.add_argument("--smaps", action="store_true",
                    help="print each RDP client's resident memory by mapping at the end of its busy phase")
    args = ap.parse_args()
    size = {"1080p": "1920x1080", "4k": "3840x2160"}.get(args.size.lower(), args.size)
    m = re.fullmatch(r"(\d+)x(\d+)", size)
    if not m or not (320 <= int(m.group(1)) <= 8192 and 200 <= int(m.group(2)) <= 8192):
        raise SystemExit(f"e2e: --size wants WIDTHxHEIGHT (or 1080p, 4k), not {args.size}")
    WIDTH, HEIGHT = int(m.group(1)), int(m.group(2))
    if args.runs < 1:
        raise SystemExit("e2e: --runs wants at least 1")
    for tool in ("xbusy", "screenmatch", "save_computer"):
        if not os.access(os.path.join(args.tools, tool), os.X_OK):
            raise SystemExit(f"e2e: {tool} is not built in {args.tools}")
    needed = ["Xvfb"] + (["Xvnc", "vncviewer"] if not args.rdp_only else []) + \
             (["freerdp-shadow-cli", "xfreerdp"] if args.rdp or args.rdp_only else [])
    for prog in needed:
        if subprocess.run(["sh", "-c", f"command -v {prog}"], stdout=subprocess.DEVNULL).returncode:
            raise SystemExit(f"e2e: {prog} is missing (bench/e2e.sh installs it)")
    load = os.getloadavg()
    print(f"Load average before: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} processors")
    work = tempfile.mkdtemp(prefix="quenlo-e2e-")
    procs = Procs()
    try:
        if not args.rdp_only:
            vnc_part(args, procs, work)
        if args.rdp or args.rdp_only:
            rdp_part(args, procs, work)
        load = os.getloadavg()
        print(f"\nLoad average after: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"(logs in {work})")
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
