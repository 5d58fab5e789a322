#!/usr/bin/python3
"""Announces many _rfb._tcp services at once from one process (avahi-publish takes one per
process), through the avahi daemon on DBUS_SYSTEM_BUS_ADDRESS, until killed:

    avahi_publish_many.py PREFIX COUNT FIRST_PORT

The services are "PREFIX 0" ... "PREFIX COUNT-1" on ports FIRST_PORT..., each in an entry
group of at most 32 (the daemon's limit per group). Prints "published" once the daemon has
every group established, "failed: ..." on stderr and exits 1 otherwise. It sets itself no
time limit: a busy daemon may take long to answer, and the test that starts it stops it (by
its pid) when the test's own time is up; it watches it meanwhile and fails at once, with
this output, if it ends."""
import sys
import time

from gi.repository import Gio, GLib

AVAHI = "org.freedesktop.Avahi"
GROUP_SIZE = 32
ESTABLISHED, COLLISION, FAILURE = 2, 3, 4
# A bus call waits for its answer as long as it takes (the bus's own default gives up after
# 25 seconds).
NO_TIMEOUT = GLib.MAXINT


def main():
    prefix, count, first_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)

    def call(path, iface, method, args, reply):
        return bus.call_sync(AVAHI, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, NO_TIMEOUT, None)

    states = {}

    def on_state(_conn, _sender, path, _iface, _signal, params):
        states[path] = params.unpack()[0]

    bus.signal_subscribe(AVAHI, AVAHI + ".EntryGroup", "StateChanged", None, None, Gio.DBusSignalFlags.NONE,
                         on_state)
    groups = []
    for start in range(0, count, GROUP_SIZE):
        path = call("/", AVAHI + ".Server", "EntryGroupNew", None, "(o)").unpack()[0]
        for i in range(start, min(count, start + GROUP_SIZE)):
            call(path, AVAHI + ".EntryGroup", "AddService",
                 GLib.Variant("(iiussssqaay)", (-1, 0, 0, "%s %d" % (prefix, i), "_rfb._tcp", "", "",
                                                first_port + i, [b"k=v"])), None)
        call(path, AVAHI + ".EntryGroup", "Commit", None, None)
        groups.append(path)

    context = GLib.MainContext.default()
    while True:
        while context.pending():
            context.iteration(False)
        for path in groups:
            if path not in states:
                states[path] = call(path, AVAHI + ".EntryGroup", "GetState", None, "(i)").unpack()[0]
        if any(states.get(p) in (COLLISION, FAILURE) for p in groups):
            print("failed: a group collided or failed", file=sys.stderr, flush=True)
            return 1
        if all(states.get(p) == ESTABLISHED for p in groups):
            break
        time.sleep(0.1)
        for p in groups:
            if states.get(p) != ESTABLISHED:
                states.pop(p, None)
    print("published", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
