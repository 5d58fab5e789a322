#!/usr/bin/env python3
# The desktop's screensaver service as a test sees it: on the session bus it owns
# org.freedesktop.ScreenSaver and answers Inhibit, UnInhibit and SimulateUserActivity,
# writing each call to the file named by its argument ("ready" once the name is owned).
#   DBUS_SESSION_BUS_ADDRESS=... fake-screensaver.py LOGFILE
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
  <method name="UnInhibit"><arg type="u" direction="in"/></method>
  <method name="SimulateUserActivity"/>
</interface></node>"""

log = open(sys.argv[1], "a", buffering=1)
cookies = [0]


def call(conn, sender, path, interface, method, params, invocation):
    if method == "Inhibit":
        cookies[0] += 1
        log.write("inhibit %d %s / %s\n" % (cookies[0], params[0], params[1]))
        invocation.return_value(GLib.Variant("(u)", (cookies[0],)))
    elif method == "UnInhibit":
        log.write("uninhibit %d\n" % params[0])
        invocation.return_value(None)
    else:
        invocation.return_value(None)


def bus_acquired(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/ScreenSaver", info, call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE, bus_acquired,
                 lambda c, n: log.write("ready\n"), lambda c, n: sys.exit(1))
GLib.MainLoop().run()
