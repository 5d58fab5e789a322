#!/usr/bin/python3
# Unlocks the private keyring's login collection with its password, as a login would,
# without a prompt (gnome-keyring's own interface for that). For the tests that run inside
# with-private-keyring.sh.
#   unlock-keyring.py PASSWORD
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
reply = bus.call_sync('org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service',
                      'OpenSession', GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))), None,
                      Gio.DBusCallFlags.NONE, 10000, None)
session = reply.unpack()[1]
secret = GLib.Variant('(oayays)', (session, [], list(sys.argv[1].encode()), 'text/plain'))
bus.call_sync('org.freedesktop.secrets', '/org/freedesktop/secrets',
              'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', 'UnlockWithMasterPassword',
              GLib.Variant.new_tuple(GLib.Variant('o', '/org/freedesktop/secrets/collection/login'), secret), None,
              Gio.DBusCallFlags.NONE, 10000, None)
