#!/usr/bin/env python3
"""Catalogue benchmark: the application with catalogues of 0, 1,000 and 10,000 manual
computers, each in its own Xvfb and home. For each it prints the time from launch to the
first frame (the navigation bar drawn, whether or not the list is in yet), the time to the
first drawn list (the manual tab with its first row, or its empty-list help), the CPU time
start-up took (once the process has gone quiet), its resident memory then and its peak;
then the time to import a server list of 10,000 computers into the running application
(from the answer to the import question until the application has put a catalogue file with
all of them in place, as the file's change time says: the bench reads and counts the file
only afterwards), with its CPU time and peak memory. Each run has its own HOME and XDG
folders; the screen is read straight from the X server.

    bench/catalogue.py TOOLS_DIR QUENLO [--counts 0,1000,10000] [--import-count 10000] [--runs 1]

TOOLS_DIR holds make_catalogue (the bench build folder). Each figure is the median of the
runs; with more than one run, their minimum and maximum follow. Every process started here
is stopped by its id.
"""
import argparse
import os
import plistlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The end-to-end benchmark beside this one starts and stops processes and X servers the same way.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Procs, cpu_seconds  # noqa: E402

W, H = 800, 600


def x_server(procs, log):
    return e2e.x_server(procs, ["Xvfb", "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp", "-noreset"], log)


def memory_mib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024
    return out.get("VmRSS", 0.0), out.get("VmHWM", 0.0)


def quiet_cpu(pid, settle=1.0, timeout=120):
    """The process's CPU time once it stays the same for `settle` seconds."""
    end = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < end:
        time.sleep(settle)
        now = cpu_seconds(pid)
        if now - last < 0.02:
            return now
        last = now
    return last


GREY = (0xF5, 0xF5, 0xF5)


class Screen:
    """The Xvfb's picture, read straight from the X server, and its keyboard (a screenshot
    tool takes a good part of a second, and xdotool a third of one to start on a busy
    machine, which would count against the application)."""

    def __init__(self, display):
        self.xd = e2e.XDisplay(display)

    def shot(self):
        return self.xd.read(self.xd.root, 0, 0, W, H)

    def frame_drawn(self):
        """The navigation bar's light grey along the top: the window's first frame."""
        top = self.xd.read(self.xd.root, W // 2, 5, 1, 1)
        return bool(top) and top.at(0, 0) == GREY

    def list_drawn(self):
        """The navigation bar's light grey along the top, and something dark drawn in the
        list under it (a row's name, or the empty list's help)."""
        if not self.frame_drawn():
            return False
        area = self.xd.read(self.xd.root, 20, 80, W - 80, H - 200)
        return bool(area) and area.any_below(100)

    def close(self):
        self.xd.close()


def start_up(args, procs, work, count):
    display_log = open(os.path.join(work, f"xvfb-{count}.log"), "w")
    xvfb, display = x_server(procs, display_log)
    env = e2e.client_env(work, f"home-{count}", display)
    defaults = os.path.join(env["XDG_CONFIG_HOME"], "quenlo", "defaults.plist")
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "catalogue", defaults, str(count)], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = os.path.getsize(defaults)
    screen = Screen(display)
    log = open(os.path.join(work, f"app-{count}.log"), "w")
    started = time.monotonic()
    app = procs.start([args.quenlo, "--size", f"{W}x{H}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    drawn = frame = None
    while time.monotonic() - started < 120 and app.poll() is None:
        if frame is None and screen.frame_drawn():
            frame = time.monotonic() - started
        if screen.list_drawn():
            drawn = time.monotonic() - started
            break
        time.sleep(0.02)
    screen.close()
    cpu = quiet_cpu(app.pid)
    rss, peak = memory_mib(app.pid)
    procs.stop(app, 20)
    procs.stop(xvfb)
    if drawn is None:
        raise SystemExit(f"catalogue: the list of {count} computers was never drawn (see {log.name})")
    return {"frame": frame if frame is not None else drawn, "drawn": drawn, "cpu": cpu, "rss": rss, "peak": peak,
            "file": size / 1e6}


def manual_count(f):
    """The manual computers in an open catalogue file (-1 when it cannot be read)."""
    try:
        d = plistlib.load(f)
        return len(d.get("manualServerList", {}))
    except Exception:
        return -1


def wait_still(screen, before, limit=60):
    """Waits until the screen shows something else than `before` and then holds still for a
    quarter of a second (an alert done appearing); returns whether it changed."""
    end = time.monotonic() + limit
    shot = screen.shot()
    while time.monotonic() < end and shot == before:
        time.sleep(0.05)
        shot = screen.shot()
    if shot == before:
        return False
    while time.monotonic() < end:
        time.sleep(0.25)
        now = screen.shot()
        if now == shot:
            break
        shot = now
    return True


def import_run(args, procs, work, count):
    qlz = os.path.join(work, "QuenloServers.qlz")
    display_log = open(os.path.join(work, "xvfb-import.log"), "w")
    xvfb, display = x_server(procs, display_log)
    env = e2e.client_env(work, "home-import", display)
    defaults = os.path.join(env["XDG_CONFIG_HOME"], "quenlo", "defaults.plist")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "export", qlz, str(count)], env=env, check=True,
                   **quiet)
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "catalogue", defaults, "0"], env=env, check=True,
                   **quiet)
    screen = Screen(display)
    log = open(os.path.join(work, "app-import.log"), "w")
    app = procs.start([args.quenlo, "--size", f"{W}x{H}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    end = time.monotonic() + 120
    while time.monotonic() < end and not screen.list_drawn():
        time.sleep(0.05)
    quiet_cpu(app.pid)
    before = screen.shot()
    # A second quenlo hands the file to the running one, which asks first.
    second = subprocess.run([args.quenlo, qlz], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if second.returncode != 0:
        raise SystemExit("catalogue: the second quenlo did not hand the file over: " + second.stderr.decode())
    if not wait_still(screen, before):
        raise SystemExit(f"catalogue: the import question did not show (see {log.name})")
    cpu_before = cpu_seconds(app.pid)
    seen = None
    try:
        st = os.stat(defaults)
        seen = (st.st_ino, st.st_ctime_ns)
    except FileNotFoundError:
        pass
    # Return answers the question with its default button, Import. The import is done when a
    # catalogue file with all of them is in place: the application writes a new file and
    # renames it over the old one, which sets the file's change time. That time ends the
    # import; the file is read and counted afterwards, off the clock (a parse of the file here
    # takes longer than the import).
    started = time.time_ns()
    screen.xd.key("Return")
    screen.close()
    done = None
    while done is None and (time.time_ns() - started) / 1e9 < 600:
        try:
            st = os.stat(defaults)
        except FileNotFoundError:
            st = None
        if st and (st.st_ino, st.st_ctime_ns) != seen:
            with open(defaults, "rb") as f:
                st = os.fstat(f.fileno())
                seen = (st.st_ino, st.st_ctime_ns)
                if manual_count(f) >= count:
                    done = max(st.st_ctime_ns - started, 0) / 1e9
        time.sleep(0.02)
    cpu = quiet_cpu(app.pid) - cpu_before
    rss, peak = memory_mib(app.pid)
    procs.stop(app, 20)
    procs.stop(xvfb)
    if done is None:
        raise SystemExit(f"catalogue: the import of {count} computers did not finish (see {log.name})")
    return {"import": done, "cpu": cpu, "rss": rss, "peak": peak}


def summary(values, fmt):
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return fmt.format(med) + " [" + fmt.format(min(values)) + ", " + fmt.format(max(values)) + "]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tools")
    ap.add_argument("quenlo")
    ap.add_argument("--counts", default="0,1000,10000")
    ap.add_argument("--import-count", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    if not shutil.which("Xvfb"):
        raise SystemExit("catalogue: Xvfb is needed")
    work = args.work or tempfile.mkdtemp(prefix="quenlo-catalogue-")
    os.makedirs(work, exist_ok=True)
    procs = Procs()
    try:
        counts = [int(c) for c in args.counts.split(",") if c]
        print(f"catalogue benchmark: {args.quenlo}, {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}")
        print(f"{'computers':>10}  {'first frame s':>14}  {'first list s':>14}  {'start-up CPU s':>14}  {'RSS MiB':>10}  {'peak MiB':>10}  {'file MB':>8}")
        for count in counts:
            runs = [start_up(args, procs, work, count) for _ in range(args.runs)]
            print(f"{count:>10}  {summary([r['frame'] for r in runs], '{:.2f}'):>14}  "
                  f"{summary([r['drawn'] for r in runs], '{:.2f}'):>14}  "
                  f"{summary([r['cpu'] for r in runs], '{:.2f}'):>14}  {summary([r['rss'] for r in runs], '{:.0f}'):>10}  "
                  f"{summary([r['peak'] for r in runs], '{:.0f}'):>10}  {runs[0]['file']:>8.1f}", flush=True)
        if args.import_count > 0:
            runs = [import_run(args, procs, work, args.import_count) for _ in range(args.runs)]
            print(f"import of {args.import_count}: {summary([r['import'] for r in runs], '{:.2f}')} s, "
                  f"CPU {summary([r['cpu'] for r in runs], '{:.2f}')} s, RSS {summary([r['rss'] for r in runs], '{:.0f}')} MiB, "
                  f"peak {summary([r['peak'] for r in runs], '{:.0f}')} MiB", flush=True)
    finally:
        procs.stop_all()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
