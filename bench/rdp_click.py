#!/usr/bin/env python3
"""RDP click benchmark: how long a click and a wheel step take from the hand to the computer,
and where a click lands, for the application and FreeRDP's xfreerdp on the same
freerdp-shadow desktop (1024x768, a still Xvfb screen).

Each client runs alone in an Xvfb of its own, its window showing the desktop at 1:1 (the
application's picture below its toolbar). The bench moves the pointer and presses buttons in
the client's display through XTEST, and watches the shadowed desktop's display through the
RECORD extension, which reports each button and motion the desktop receives the moment it
does. Before each trial the hand rests: the bench waits until the desktop's pointer is where
the hand is, and 0.3 s more (the shadow server looks where its pointer is 16 times a
second). The trials:

  path       6 moves 15 ms apart, each to a new place, then a click 15 ms after the last
  away-back  a move away and, 40 ms later, back to where the pointer rested, then a click
             15 ms after that
  rest       a click where the pointer rests
  wheel-on   40 wheel steps up, 50 ms apart, the pointer 1 px further between them
  wheel-fro  the same with the pointer 1 px to and fro between them

For the clicks: the time from the press in the client's display to the press on the desktop
(median [min, max] of the trials) and in how many trials it landed where it was sent. For
the wheel: the longest time one step took, and how long scrolling went on after the hand
stopped (the last step's time).

    bench/rdp_click.py TOOLS_DIR QUENLO [--trials 20] [--rounds 2]
                                        [--only path,away-back,rest,wheel-on,wheel-fro]

The clients take turns, round after round, each round a share of every client's trials.
TOOLS_DIR holds save_computer (the bench build folder); `cmake --build build-bench --target
bench_rdp_click` runs it on what is built there. Every process started here is stopped by
its id; every server picks a free display or port itself.
"""
import argparse
import ctypes
import ctypes.util
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The end-to-end benchmark beside this one starts and stops processes, X servers and clients
# the same way.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Procs  # noqa: E402

W, H = 1024, 768
TOOLBAR = e2e.TOOLBAR
# How long the hand rests before a trial, once the desktop's pointer is there.
REST = 0.3
# The longest wait for the desktop to show what a trial sent.
ARRIVAL_LIMIT = 10.0
KINDS = ("path", "away-back", "rest", "wheel-on", "wheel-fro")

# X protocol event codes.
BUTTON_PRESS, BUTTON_RELEASE, MOTION_NOTIFY = 4, 5, 6


class _Range8(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ubyte), ("last", ctypes.c_ubyte)]


class _Range16(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ushort), ("last", ctypes.c_ushort)]


class _ExtRange(ctypes.Structure):
    _fields_ = [("ext_major", _Range8), ("ext_minor", _Range16)]


class _RecordRange(ctypes.Structure):
    _fields_ = [("core_requests", _Range8), ("core_replies", _Range8), ("ext_requests", _ExtRange),
                ("ext_replies", _ExtRange), ("delivered_events", _Range8), ("device_events", _Range8),
                ("errors", _Range8), ("client_started", ctypes.c_int), ("client_died", ctypes.c_int)]


class _InterceptData(ctypes.Structure):
    _fields_ = [("id_base", ctypes.c_ulong), ("server_time", ctypes.c_ulong), ("client_seq", ctypes.c_ulong),
                ("category", ctypes.c_int), ("client_swapped", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("data_len", ctypes.c_ulong)]


_INTERCEPT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_InterceptData))


class Recorder(threading.Thread):
    """The buttons and motions an X display receives, each with the time it came (the
    monotonic clock, as time.monotonic()), through the RECORD extension."""

    def __init__(self, display):
        super().__init__(daemon=True)
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        t = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        t.XRecordAllocRange.restype = ctypes.POINTER(_RecordRange)
        t.XRecordCreateContext.restype = ctypes.c_ulong
        t.XRecordCreateContext.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong), ctypes.c_int,
                                           ctypes.POINTER(ctypes.POINTER(_RecordRange)), ctypes.c_int]
        t.XRecordEnableContextAsync.argtypes = [ctypes.c_void_p, ctypes.c_ulong, _INTERCEPT, ctypes.c_void_p]
        t.XRecordProcessReplies.argtypes = [ctypes.c_void_p]
        t.XRecordDisableContext.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        t.XRecordFreeContext.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        t.XRecordFreeData.argtypes = [ctypes.POINTER(_InterceptData)]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.x, self.t = x, t
        self.control = x.XOpenDisplay(display.encode())
        self.data = x.XOpenDisplay(display.encode())
        if not self.control or not self.data:
            raise SystemExit(f"rdp_click: cannot open display {display}")
        r = t.XRecordAllocRange()
        if not r:
            raise SystemExit("rdp_click: no RECORD range")
        r.contents.device_events.first = BUTTON_PRESS
        r.contents.device_events.last = MOTION_NOTIFY
        clients = (ctypes.c_ulong * 1)(3)  # XRecordAllClients
        ranges = (ctypes.POINTER(_RecordRange) * 1)(r)
        self.context = t.XRecordCreateContext(self.control, 0, clients, 1, ranges, 1)
        x.XFree(r)
        if not self.context:
            raise SystemExit(f"rdp_click: display {display} has no RECORD extension")
        x.XSync(self.control, 0)
        self.lock = threading.Lock()
        self.events = []  # (time, type, detail, x, y)
        self.done = threading.Event()
        self.callback = _INTERCEPT(self._intercepted)
        if not t.XRecordEnableContextAsync(self.data, self.context, self.callback, None):
            raise SystemExit("rdp_click: RECORD did not start")
        self.start()

    def _intercepted(self, _closure, data):
        now = time.monotonic()
        d = data.contents
        # Only what the server handled (category 0), a whole event of 32 bytes.
        if d.category == 0 and d.data_len * 4 >= 32:
            raw = ctypes.string_at(d.data, 32)
            kind = raw[0] & 0x7F
            if kind in (BUTTON_PRESS, BUTTON_RELEASE, MOTION_NOTIFY):
                ex = int.from_bytes(raw[20:22], "little", signed=True)
                ey = int.from_bytes(raw[22:24], "little", signed=True)
                with self.lock:
                    self.events.append((now, kind, raw[1], ex, ey))
        self.t.XRecordFreeData(data)

    def run(self):
        fd = self.x.XConnectionNumber(self.data)
        while not self.done.is_set():
            select.select([fd], [], [], 0.05)
            self.t.XRecordProcessReplies(self.data)

    def since(self, start):
        """What came from `start` on (an index into all that came)."""
        with self.lock:
            return list(self.events[start:])

    def count(self):
        with self.lock:
            return len(self.events)

    def stop(self):
        self.done.set()
        self.join()
        self.t.XRecordDisableContext(self.control, self.context)
        self.x.XSync(self.control, 0)
        self.t.XRecordFreeContext(self.control, self.context)
        self.x.XCloseDisplay(self.data)
        self.x.XCloseDisplay(self.control)


class Hand(e2e.XDisplay):
    """The pointer and buttons of a client's display, at places of the shadowed desktop as
    the client's window shows it."""

    def __init__(self, display, window, top):
        super().__init__(display)
        self.window, self.top = window, top
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7

    def move_to(self, x, y):
        self.move(x, y + self.top, self.window)

    def button(self, number, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, number, 1 if down else 0, 0)
        self.x.XSync(self.dpy, 0)

    def pointer(self):
        """Where this display's pointer is on its screen."""
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy, mask = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint()
        self.x.XQueryPointer(self.dpy, self.root, ctypes.byref(root), ctypes.byref(child), ctypes.byref(rx),
                             ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value


def sleep_until(t):
    left = t - time.monotonic()
    if left > 0:
        time.sleep(left)


def wait(predicate, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.002)
    return predicate()


class Trials:
    """One client's trials on the desktop."""

    def __init__(self, hand, desktop, recorder):
        self.hand, self.desktop, self.recorder = hand, desktop, recorder
        self.place = 0

    def rest_at(self, x, y, limit=ARRIVAL_LIMIT):
        """The hand rests at (x, y) until the desktop's pointer is there, and REST more. (A
        client that does not show the desktop yet misses the move: the hand moves a pixel
        and back until the desktop's pointer follows.)"""
        end = time.monotonic() + limit
        while True:
            self.hand.move_to(x, y)
            if wait(lambda: self.desktop.pointer() == (x, y), min(0.5, max(end - time.monotonic(), 0))):
                break
            if time.monotonic() >= end:
                raise SystemExit(f"rdp_click: the desktop's pointer did not come to {x}, {y} (it is at "
                                 f"{self.desktop.pointer()}): the client does not show the desktop at 1:1")
            self.hand.move_to(x + 1, y)
        time.sleep(REST)

    def next_rest(self):
        """A resting place of its own for each trial, away from the edges."""
        self.place += 1
        return 300 + (self.place * 37) % 200, 250 + (self.place * 23) % 150

    def click(self, x, y, at):
        """A click at the hand's place at `at`: the time the press took to the desktop and
        whether it landed at (x, y)."""
        start = self.recorder.count()
        sleep_until(at)
        sent = time.monotonic()
        self.hand.button(1, True)
        time.sleep(0.02)
        self.hand.button(1, False)

        def press():
            return next((e for e in self.recorder.since(start) if e[1] == BUTTON_PRESS and e[2] == 1), None)

        if not wait(lambda: press() is not None, ARRIVAL_LIMIT):
            raise SystemExit("rdp_click: a click never reached the desktop")
        got = press()
        wait(lambda: any(e[1] == BUTTON_RELEASE for e in self.recorder.since(start)), ARRIVAL_LIMIT)
        return got[0] - sent, (got[3], got[4]) == (x, y)

    def path(self):
        x, y = self.next_rest()
        self.rest_at(x, y)
        t = time.monotonic()
        for i in range(1, 7):
            sleep_until(t + 0.015 * (i - 1))
            self.hand.move_to(x + 12 * i, y + 5 * i)
        return self.click(x + 72, y + 30, t + 0.015 * 6)

    def away_back(self):
        x, y = self.next_rest()
        self.rest_at(x, y)
        t = time.monotonic()
        self.hand.move_to(x + 150, y + 80)
        sleep_until(t + 0.040)
        self.hand.move_to(x, y)
        return self.click(x, y, t + 0.055)

    def rest(self):
        x, y = self.next_rest()
        self.rest_at(x, y)
        return self.click(x, y, time.monotonic())

    def wheel_on(self):
        return self.wheel(lambda i: i)

    def wheel_fro(self):
        return self.wheel(lambda i: i % 2)

    def wheel(self, dx):
        """40 steps, the pointer dx(i) px right of where it rested at step i: the longest a
        step took to the desktop, the last step's time, and how many steps landed where they
        were sent."""
        x, y = self.next_rest()
        self.rest_at(x, y)
        start = self.recorder.count()
        t = time.monotonic()
        sent, places = [], []
        for i in range(40):
            sleep_until(t + 0.05 * i)
            if i:
                self.hand.move_to(x + dx(i), y)
            sent.append(time.monotonic())
            places.append((x + dx(i), y))
            self.hand.button(4, True)
            self.hand.button(4, False)

        def steps():
            return [e for e in self.recorder.since(start) if e[1] == BUTTON_PRESS and e[2] == 4]

        if not wait(lambda: len(steps()) >= len(sent), ARRIVAL_LIMIT):
            raise SystemExit(f"rdp_click: {len(steps())} of {len(sent)} wheel steps reached the desktop")
        took = [e[0] - s for e, s in zip(steps(), sent)]
        landed = sum(1 for e, p in zip(steps(), places) if (e[3], e[4]) == p)
        return max(took), took[-1], landed


def start_client(args, procs, work, client, port, fingerprint):
    """A client alone in an Xvfb of its own, showing the desktop: (client, Xvfb, Hand)."""
    with open(os.path.join(work, "xvfb.log"), "ab") as log:
        xvfb, display = e2e.x_server(procs, ["Xvfb", "-screen", "0", f"{W + 64}x{H + TOOLBAR + 64}x24", "-nolisten",
                                             "tcp"], log)
    env = e2e.client_env(work, "rdp-" + client, display)
    out = open(os.path.join(work, f"rdp-{client}.log"), "ab")
    if client == "quenlo":
        env["SDL_RENDER_DRIVER"] = "software"
        subprocess.run([os.path.join(args.tools, "save_computer"), "127.0.0.1", str(port), "--rdp", f"{W}x{H}",
                        fingerprint], env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        viewer = procs.start([args.quenlo, "--size", f"{W}x{H + TOOLBAR}"], env=env, stdout=out,
                             stderr=subprocess.STDOUT)
        if not e2e.open_first_computer(display, viewer.pid, port):
            raise SystemExit(f"rdp_click: quenlo did not open the computer from its list (see {out.name})")
        name, top = "Quenlo", TOOLBAR
    else:
        viewer = procs.start(["xfreerdp", f"/v:127.0.0.1:{port}", "/cert:ignore", "/sec:tls", "/bpp:32",
                              f"/size:{W}x{H}"], env=env, stdout=out, stderr=subprocess.STDOUT)
        name, top = None, 0
    out.close()
    xd = e2e.XDisplay(display)
    window = None
    try:
        end = time.monotonic() + e2e.FRAME_LIMIT
        while not window and time.monotonic() < end and viewer.poll() is None:
            window = xd.window_named(name) if name else first_window_named(xd, "FreeRDP")
            time.sleep(0.1)
    finally:
        xd.close()
    if not window:
        raise SystemExit(f"rdp_click: no window of {client} (see {work}/rdp-{client}.log)")
    return viewer, xvfb, Hand(display, window, top)


def first_window_named(xd, prefix):
    """A top-level window whose title starts with `prefix`."""
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not xd.x.XQueryTree(xd.dpy, xd.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                           ctypes.byref(n)):
        return None
    try:
        for i in range(n.value):
            title = ctypes.c_char_p()
            if xd.x.XFetchName(xd.dpy, children[i], ctypes.byref(title)) and title.value is not None:
                found = title.value.startswith(prefix.encode())
                xd.x.XFree(title)
                if found:
                    return children[i]
    finally:
        if children:
            xd.x.XFree(children)
    return None


def spread(values, fmt):
    if not values:
        return "-"
    return (fmt.format(statistics.median(values)) + " [" + fmt.format(min(values)) + ", " + fmt.format(max(values)) +
            "]")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tools")
    ap.add_argument("quenlo")
    ap.add_argument("--trials", type=int, default=20, help="trials of each kind for each client")
    ap.add_argument("--rounds", type=int, default=2, help="turns each client takes")
    ap.add_argument("--only", default=",".join(KINDS), help="the kinds of trial: " + ",".join(KINDS))
    args = ap.parse_args()
    kinds = [k for k in args.only.split(",") if k]
    if not kinds or any(k not in KINDS for k in kinds):
        raise SystemExit(f"rdp_click: --only takes {','.join(KINDS)}")
    if args.trials < 1 or args.rounds < 1:
        raise SystemExit("rdp_click: --trials and --rounds want at least 1")
    if not os.access(os.path.join(args.tools, "save_computer"), os.X_OK):
        raise SystemExit(f"rdp_click: save_computer is not built in {args.tools}")
    for prog in ("Xvfb", "freerdp-shadow-cli", "xfreerdp"):
        if subprocess.run(["sh", "-c", f"command -v {prog}"], stdout=subprocess.DEVNULL).returncode:
            raise SystemExit(f"rdp_click: {prog} is missing (scripts/packages/bench.txt)")
    ctypes.CDLL(ctypes.util.find_library("X11")).XInitThreads()
    load = os.getloadavg()
    print(f"Load average before: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} processors")
    work = tempfile.mkdtemp(prefix="quenlo-rdp-click-")
    procs = Procs()
    recorder = None
    try:
        with open(os.path.join(work, "xvfb.log"), "ab") as log:
            _, desktop_display = e2e.x_server(procs, ["Xvfb", "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp",
                                                      "-noreset"], log)
        env = e2e.client_env(work, "shadow", desktop_display)

        def start(port):
            with open(os.path.join(work, "shadow.log"), "ab") as log:
                return procs.start(["freerdp-shadow-cli", "/bind-address:127.0.0.1", f"/port:{port}", "-auth",
                                    "/sec:tls"], env=env, stdout=log, stderr=subprocess.STDOUT), None

        _, port, _ = e2e.listening_server(procs, "freerdp-shadow-cli", start)
        cert = os.path.join(env["XDG_CONFIG_HOME"], "freerdp", "shadow", "shadow.crt")
        wait(lambda: os.path.exists(cert), e2e.SERVER_LIMIT)
        fingerprint = e2e.shadow_fingerprint(cert)
        if not fingerprint:
            raise SystemExit(f"rdp_click: no certificate from freerdp-shadow-cli ({cert})")
        recorder = Recorder(desktop_display)
        desktop = Hand(desktop_display, None, 0)
        clients = ("xfreerdp", "quenlo")
        results = {c: {k: [] for k in kinds} for c in clients}
        for r in range(args.rounds):
            share = args.trials // args.rounds + (1 if r < args.trials % args.rounds else 0)
            for client in clients:
                viewer, xvfb, hand = start_client(args, procs, work, client, port, fingerprint)
                trials = Trials(hand, desktop, recorder)
                # Once the session shows the desktop: the session's first moves and click,
                # not counted.
                trials.rest_at(*trials.next_rest(), limit=e2e.FRAME_LIMIT)
                trials.rest()
                for _ in range(share):
                    for kind in kinds:
                        results[client][kind].append(getattr(trials, kind.replace("-", "_"))())
                hand.close()
                procs.stop(viewer, 15)
                procs.stop(xvfb)
        print(f"\nfreerdp-shadow-cli (TLS) on a still {W}x{H} Xvfb; {args.trials} trials of each kind for each "
              f"client in {args.rounds} round(s); median [min, max] in ms")
        print(f"{'':34}{'xfreerdp':>28}{'quenlo':>28}{'ratio':>8}")
        for kind in kinds:
            if kind.startswith("wheel"):
                rows = ((kind + ": longest step", 0), (kind + ": last step", 1))
                for title, i in rows:
                    v = {c: [1000 * t[i] for t in results[c][kind]] for c in clients}
                    ratio = statistics.median(v["quenlo"]) / max(statistics.median(v["xfreerdp"]), 1e-9)
                    print(f"{title:34}{spread(v['xfreerdp'], '{:.0f}'):>28}{spread(v['quenlo'], '{:.0f}'):>28}"
                          f"{ratio:>7.2f}x")
                landed = {c: sum(t[2] for t in results[c][kind]) for c in clients}
                steps = {c: 40 * len(results[c][kind]) for c in clients}
                print(f"{kind + ': steps landed where sent':34}{landed['xfreerdp']:>24}/{steps['xfreerdp']:<3}"
                      f"{landed['quenlo']:>24}/{steps['quenlo']:<3}")
                continue
            v = {c: [1000 * t[0] for t in results[c][kind]] for c in clients}
            landed = {c: sum(1 for t in results[c][kind] if t[1]) for c in clients}
            ratio = statistics.median(v["quenlo"]) / max(statistics.median(v["xfreerdp"]), 1e-9)
            print(f"{kind + ': press to the desktop':34}{spread(v['xfreerdp'], '{:.0f}'):>28}"
                  f"{spread(v['quenlo'], '{:.0f}'):>28}{ratio:>7.2f}x")
            print(f"{kind + ': landed where sent':34}{landed['xfreerdp']:>25}/{len(v['xfreerdp']):<2}"
                  f"{landed['quenlo']:>25}/{len(v['quenlo']):<2}")
        load = os.getloadavg()
        print(f"\nLoad average after: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        print(f"(logs in {work})")
    finally:
        if recorder:
            recorder.stop()
        procs.stop_all()


if __name__ == "__main__":
    main()
