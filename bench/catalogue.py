#!/usr/bin/env python3
"""Catalogue benchmark: the application with catalogues of 0, 1,000 and 10,000 manual
computers, each in its own Xvfb and home. For each it prints the time from launch to the
first frame (the navigation bar drawn, whether or not the list is in yet), the time to the
first drawn list (the manual tab with its first row, or its empty-list help), the CPU time
start-up took (once the process has gone quiet), its resident memory then and its peak;
then the time to import a server list of 10,000 computers into the running application
(from the answer to the import question until all of them are in the catalogue file), with
its CPU time and peak memory.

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


def screenshot(display):
    ppm = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "ppm:-"],
                         capture_output=True, stdin=subprocess.DEVNULL).stdout
    parts = ppm.split(b"\n", 3)
    if len(parts) < 4 or parts[0] != b"P6":
        return None
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def frame_drawn(shot):
    """The navigation bar's light grey along the top: the window's first frame."""
    if not shot:
        return False
    w, h, data = shot
    i = (5 * w + w // 2) * 3
    return data[i:i + 3] == b"\xf5\xf5\xf5"


def list_drawn(shot):
    """The navigation bar's light grey along the top, and something drawn in the list under
    it (a row's name, or the empty list's help)."""
    if not shot:
        return False
    w, h, data = shot
    px = lambda x, y: data[(y * w + x) * 3:(y * w + x) * 3 + 3]
    if px(w // 2, 5) != b"\xf5\xf5\xf5":
        return False
    for y in range(80, h - 120, 2):
        for x in range(20, w - 60, 3):
            r, g, b = px(x, y)
            if r < 100 and g < 100 and b < 100:
                return True
    return False


def env_for(home, display):
    e = dict(os.environ)
    e.update({"DISPLAY": display, "HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
              "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/run", "WAYLAND_DISPLAY": "",
              "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + home + "/no-bus", "SDL_VIDEODRIVER": ""})
    return e


def make_home(work, name):
    home = os.path.join(work, name)
    shutil.rmtree(home, ignore_errors=True)
    for d in ("config/quenlo", "data", "cache", "run"):
        os.makedirs(os.path.join(home, d), mode=0o700)
    return home


def start_up(args, procs, work, count):
    home = make_home(work, f"home-{count}")
    display_log = open(os.path.join(work, f"xvfb-{count}.log"), "w")
    xvfb, display = x_server(procs, display_log)
    env = env_for(home, display)
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "catalogue", home + "/config/quenlo/defaults.plist",
                    str(count)], env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = os.path.getsize(home + "/config/quenlo/defaults.plist")
    log = open(os.path.join(work, f"app-{count}.log"), "w")
    started = time.monotonic()
    app = procs.start([args.quenlo, "--size", f"{W}x{H}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    drawn = frame = None
    while time.monotonic() - started < 120 and app.poll() is None:
        shot = screenshot(display)
        if frame is None and frame_drawn(shot):
            frame = time.monotonic() - started
        if list_drawn(shot):
            drawn = time.monotonic() - started
            break
        time.sleep(0.02)
    cpu = quiet_cpu(app.pid)
    rss, peak = memory_mib(app.pid)
    procs.stop(app, 20)
    procs.stop(xvfb)
    if drawn is None:
        raise SystemExit(f"catalogue: the list of {count} computers was never drawn (see {log.name})")
    return {"frame": frame if frame is not None else drawn, "drawn": drawn, "cpu": cpu, "rss": rss, "peak": peak, "file": size / 1e6}


def manual_count(path):
    try:
        with open(path, "rb") as f:
            d = plistlib.load(f)
        return len(d.get("manualServerList", {}))
    except Exception:
        return -1


def import_run(args, procs, work, count):
    home = make_home(work, "home-import")
    qlz = os.path.join(work, "QuenloServers.qlz")
    display_log = open(os.path.join(work, "xvfb-import.log"), "w")
    xvfb, display = x_server(procs, display_log)
    env = env_for(home, display)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "export", qlz, str(count)], env=env, check=True,
                   **quiet)
    subprocess.run([os.path.join(args.tools, "make_catalogue"), "catalogue", home + "/config/quenlo/defaults.plist",
                    "0"], env=env, check=True, **quiet)
    log = open(os.path.join(work, "app-import.log"), "w")
    app = procs.start([args.quenlo, "--size", f"{W}x{H}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    end = time.monotonic() + 120
    while time.monotonic() < end and not list_drawn(screenshot(display)):
        time.sleep(0.05)
    quiet_cpu(app.pid)
    before = screenshot(display)
    # A second quenlo hands the file to the running one, which asks first.
    second = subprocess.run([args.quenlo, qlz], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if second.returncode != 0:
        raise SystemExit("catalogue: the second quenlo did not hand the file over: " + second.stderr.decode())
    end = time.monotonic() + 60
    while time.monotonic() < end and screenshot(display) == before:
        time.sleep(0.05)
    time.sleep(0.5)  # the question's appearance
    cpu_before = cpu_seconds(app.pid)
    defaults = home + "/config/quenlo/defaults.plist"
    # Return answers the question with its default button, Import.
    subprocess.run(["xdotool", "key", "Return"], env=env, stdin=subprocess.DEVNULL)
    started = time.monotonic()
    done = None
    last_mtime = None
    while time.monotonic() - started < 600:
        try:
            m = os.stat(defaults).st_mtime_ns
        except FileNotFoundError:
            m = None
        if m != last_mtime:
            last_mtime = m
            if manual_count(defaults) >= count:
                done = time.monotonic() - started
                break
        time.sleep(0.05)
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
    for tool in ("Xvfb", "import", "xdotool"):
        if not shutil.which(tool):
            raise SystemExit(f"catalogue: {tool} is needed")
    work = args.work or tempfile.mkdtemp(prefix="quenlo-catalogue-")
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
