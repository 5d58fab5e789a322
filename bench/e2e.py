#!/usr/bin/env python3
"""End-to-end benchmark: our client and TigerVNC's vncviewer, in turn, on the same busy
1920x1080 Xvnc screen, each alone in its own Xvfb (1920x1200; the window shows the screen at
1:1), for the same time with the same settings
(32-bit colour, Tight with JPEG quality 5 and compression level 5, CopyRect, updates asked
for back to back). For each it prints CPU milliseconds per received megapixel (megapixels
from Xvnc's own statistics), peak RSS, launch to first full frame, start-up and idle CPU,
and the ratios ours / theirs; once with OpenGL (SDL_RENDER_DRIVER=opengl: llvmpipe under
Xvfb) and once with the software renderer (SDL_RENDER_DRIVER=software, which the
application also picks by itself where OpenGL has no graphics processor behind it).

    bench/e2e.py TOOLS_DIR QUENLO [--seconds 30] [--runs 1] [--renderers opengl,software] [--profile]

Each figure is the median of the runs; with more than one run, their minimum and maximum
follow.

TOOLS_DIR holds xbusy, screenmatch and save_computer (the bench build folder). Use
bench/e2e.sh, which builds everything and calls this. Everything runs on 127.0.0.1 and
every process started here is stopped by its id.
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 1920, 1080
# The session's toolbar above the picture: our window is that much taller, so that it
# shows the screen at 1:1 as vncviewer's window does.
TOOLBAR = 44
TICK = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = 3.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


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


def x_server(procs, args, log):
    """Starts an X server that picks its own display; returns (process, ':N')."""
    r, w = os.pipe()
    p = procs.start(args + ["-displayfd", str(w)], pass_fds=(w,), stdout=log, stderr=subprocess.STDOUT)
    os.close(w)
    number = b""
    end = time.monotonic() + 20
    with os.fdopen(r, "rb") as f:
        while not number.endswith(b"\n") and time.monotonic() < end:
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        raise SystemExit("e2e: an X server did not start: " + " ".join(args))
    return p, ":" + number.decode().strip()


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


def first_row(ppm):
    """The top of the list's first row: the first white line under its navigation bar
    (light grey, or dark in a dark appearance)."""
    parts = ppm.split(b"\n", 3)
    if len(parts) < 4 or parts[0] != b"P6":
        return None
    w, h = map(int, parts[1].split())
    data = parts[3]
    heading = False
    for y in range(h):
        i = (y * w + 200) * 3
        if i + 3 > len(data):
            return None
        r, g, b = data[i], data[i + 1], data[i + 2]
        if (r, g, b) in ((0x26, 0x26, 0x26), (0xF5, 0xF5, 0xF5)):
            heading = True
        elif heading and (r, g, b) == (0xFF, 0xFF, 0xFF):
            return y
    return None


def open_first_computer(display, timeout=30):
    """The application opens on the list of saved computers: a click on the first row."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        wid = subprocess.run(["sh", "-c", f"DISPLAY={display} xdotool search --name '^Quenlo$' 2>/dev/null | head -1"],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.strip()
        if wid:
            ppm = subprocess.run(["sh", "-c", f"DISPLAY={display} import -window {wid} -depth 8 ppm:- 2>/dev/null"],
                                 capture_output=True, stdin=subprocess.DEVNULL).stdout
            row = first_row(ppm)
            if row is not None:
                subprocess.run(["sh", "-c", f"DISPLAY={display} xdotool mousemove --window {wid} 200 {row + 22} click 1"],
                               stdin=subprocess.DEVNULL)
                return True
        time.sleep(0.05)
    return False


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
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    if client == "quenlo":
        home = tempfile.mkdtemp(dir=work)
        env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_CACHE_HOME=home + "/cache")
        os.chmod(home, 0o700)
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
    match = procs.start([os.path.join(args.tools, "screenmatch"), xvnc_display, display, "60", str(top)],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = open(os.path.join(work, f"{client}-{renderer}.log"), "ab")
    viewer = procs.start(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
    if client == "quenlo" and not open_first_computer(display):
        raise SystemExit(f"e2e: quenlo showed no list of computers (see {out.name})")
    nudge = None
    if client == "quenlo":
        # The session draws a pointer of its own until the mouse moves over the picture:
        # keep it moving a pixel there until the first frame is seen.
        nudge = procs.start(["sh", "-c", f"while :; do DISPLAY={display} xdotool mousemove 700 600; sleep 0.1; "
                             f"DISPLAY={display} xdotool mousemove 701 600; sleep 0.1; done"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = match.stdout.read().strip()
    if nudge:
        procs.stop(nudge)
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
        raise SystemExit(f"e2e: {client} showed no full frame within 60 s (see {out.name})")
    startup_cpu = cpu_seconds(viewer.pid)
    time.sleep(IDLE_SECONDS)
    idle_cpu = cpu_seconds(viewer.pid) - startup_cpu
    perf = None
    if args.profile:
        # Samples of the busy phase only, with call graphs (perf report -i FILE).
        data = os.path.join(work, f"{client}-{renderer}.perf.data")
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
    busy_cpu = cpu_seconds(viewer.pid) - startup_cpu - idle_cpu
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
        "cpu_ms_per_mp": busy_cpu * 1000 / busy_mp,
        "megapixels": busy_mp,
        "rss": rss,
        "first_frame": float(first),
        "startup_cpu": startup_cpu,
        "idle_pct": idle_cpu / IDLE_SECONDS * 100,
        "startup_idle_cpu": startup_cpu + idle_cpu,
    }


ROWS = [
    ("cpu_ms_per_mp", "CPU ms per received megapixel", "{:.1f}"),
    ("megapixels", "received megapixels (busy phase)", "{:.0f}"),
    ("rss", "peak RSS MiB", "{:.0f}"),
    ("first_frame", "launch to first full frame s", "{:.2f}"),
    ("startup_cpu", "start-up CPU s", "{:.2f}"),
    ("idle_pct", "idle CPU % of a core", "{:.2f}"),
    ("startup_idle_cpu", f"start-up + {IDLE_SECONDS:.0f} s idle CPU s", "{:.2f}"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tools")
    ap.add_argument("quenlo")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--renderers", default="opengl,software")
    ap.add_argument("--profile", action="store_true",
                    help="record each client's busy phase with perf into the logs folder")
    args = ap.parse_args()
    for tool in ("xbusy", "screenmatch", "save_computer"):
        if not os.access(os.path.join(args.tools, tool), os.X_OK):
            raise SystemExit(f"e2e: {tool} is not built in {args.tools}")
    for prog in ("Xvnc", "Xvfb", "vncviewer"):
        if subprocess.run(["sh", "-c", f"command -v {prog}"], stdout=subprocess.DEVNULL).returncode:
            raise SystemExit(f"e2e: {prog} is missing (bench/e2e.sh installs it)")
    work = tempfile.mkdtemp(prefix="quenlo-e2e-")
    procs = Procs()
    try:
        port = free_port()
        xvnc_log = os.path.join(work, "xvnc.log")
        with open(xvnc_log, "ab") as log:
            xvnc, xvnc_display = x_server(procs, [
                "Xvnc", "-rfbport", str(port), "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "None",
                "-geometry", f"{WIDTH}x{HEIGHT}", "-depth", "24", "-nolisten", "tcp", "-noreset",
                "-AlwaysShared", "-Log", "*:stderr:30"], log)
        if not wait_port(port, 20):
            raise SystemExit("e2e: Xvnc does not listen")
        print(f"End-to-end: {WIDTH}x{HEIGHT} Xvnc busy with xbusy for {args.seconds:.0f} s, "
              f"{IDLE_SECONDS:.0f} s idle before, {args.runs} run(s), medians")
        for renderer in args.renderers.split(","):
            results = {"vncviewer": [], "quenlo": []}
            for _ in range(args.runs):
                for client in ("vncviewer", "quenlo"):
                    results[client].append(
                        one_run(args, procs, work, xvnc_display, port, xvnc_log, client, renderer))
            med = {c: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for c, rs in results.items()}
            print(f"\nrenderer: {renderer}")
            print(f"  {'':38} {'vncviewer':>10} {'quenlo':>10} {'ratio':>8}")
            for key, title, fmt in ROWS:
                theirs, ours = med["vncviewer"][key], med["quenlo"][key]
                ratio = f"{ours / theirs:.2f}" if theirs > 0 else "-"
                print(f"  {title:38} {fmt.format(theirs):>10} {fmt.format(ours):>10} {ratio:>8}")
            if args.runs > 1:
                # The spread of the runs: a wide one says the machine was noisy.
                print(f"  {'min .. max':38} {'vncviewer':>21} {'quenlo':>21}")
                for key, title, fmt in ROWS:
                    spread = []
                    for c in ("vncviewer", "quenlo"):
                        vals = [r[key] for r in results[c]]
                        spread.append(f"{fmt.format(min(vals))} .. {fmt.format(max(vals))}")
                    print(f"  {title:38} {spread[0]:>21} {spread[1]:>21}")
            sys.stdout.flush()
        print(f"\n(logs in {work})")
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
