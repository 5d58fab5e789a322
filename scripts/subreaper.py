#!/usr/bin/env python3
"""Runs a command (ctest) as a child subreaper and checks that nothing outlives it.

Test peers start servers in the background; when their start script exits those servers
are re-parented to the nearest subreaper. Here that is this process, which reaps them as
they are stopped (so no zombies pile up where PID 1 does not reap, as in many
containers) and, once the command has finished, lists and stops any process still left:
a peer that leaves something running makes the run fail.

    subreaper.py COMMAND [ARGS...]
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children(pid):
    """Pids whose parent is pid, with their command lines."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) != pid or fields[0] == "Z":
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            found.append((int(entry), cmd))
        except (OSError, ValueError):
            continue
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("subreaper: prctl failed; running without leftover checks", file=sys.stderr)
        return subprocess.call(sys.argv[1:])

    child = subprocess.Popen(sys.argv[1:])
    # Ctrl-C reaches the command directly (same process group); pass on the others.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: child.send_signal(s))
    status = None
    while status is None:
        try:
            pid, st = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child.pid:
            status = os.waitstatus_to_exitcode(st)
    if status is None:
        status = child.wait()
    child.returncode = status
    if status < 0:
        status = 128 - status

    # Give stop scripts' last kills a moment to land, then look for leftovers.
    deadline = time.time() + 3
    left = children(os.getpid())
    while left and time.time() < deadline:
        time.sleep(0.2)
        reap()
        left = children(os.getpid())
    if left:
        print("subreaper: processes left running after the tests:", file=sys.stderr)
        for pid, cmd in left:
            print(f"  {pid} {cmd}", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.5)
        reap()
        if status == 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
