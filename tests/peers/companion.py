#!/usr/bin/python3
"""A stand-in for the desktop companion server, written on slixmpp and independent of the
client's own XMPP code. It signs in to the user's account as another resource and
announces itself with the application's presence elements (empty-namespace children of a
jabber:client presence; flags as "true"/"false"; addresses joined with ";").

Usage: companion.py HOST PORT CA_FILE JID PASSWORD RESOURCE READYFILE
The announced values come from the COMPANION_* environment variables set by companion.sh.
"""
import asyncio
import logging
import os
import sys
from xml.sax.saxutils import escape

import slixmpp

FIELDS = [
    # (element, environment variable)
    ("type", "COMPANION_OSTYPE"),
    ("id", "COMPANION_SERVICES"),
    ("name", "COMPANION_APPNAME"),
    ("version", "COMPANION_APPVERSION"),
    ("ssh-enabled", "COMPANION_SSH_ENABLED"),
    ("ssh-username", "COMPANION_SSH_USERNAME"),
    ("ssh-tunnelport", "COMPANION_SSH_TUNNELPORT"),
    ("supports-dh", "COMPANION_SUPPORTS_DH"),
    ("mac-username", "COMPANION_MAC_USERNAME"),
    ("rdp-username", "COMPANION_RDP_USERNAME"),
    ("vnc-version", "COMPANION_VNC_VERSION"),
    ("os-version", "COMPANION_OS_VERSION"),
    ("automanage-vnc", "COMPANION_AUTOMANAGE_VNC"),
    ("encryption-enabled", "COMPANION_ENCRYPTION"),
    ("color-settings", "COMPANION_COLOR_SETTINGS"),
    ("host-mac-address", "COMPANION_HOST_MAC"),
    ("router-mac-address", "COMPANION_ROUTER_MAC"),
    ("host-id", "COMPANION_HOST_ID"),
    ("host-ips", "COMPANION_HOST_IPS"),
]


def presence_xml():
    parts = ["<presence>"]
    parts.append("<nick xmlns='http://jabber.org/protocol/nick'>%s</nick>" % escape(os.environ.get("COMPANION_NICK", "")))
    parts.append("<server xmlns=''/>")
    parts.append("<priority>0</priority>")
    for element, var in FIELDS:
        value = os.environ.get(var)
        if value is None:
            continue
        parts.append("<%s xmlns=''>%s</%s>" % (element, escape(value), element))
    parts.append("</presence>")
    return "".join(parts)


class Companion(slixmpp.ClientXMPP):
    def __init__(self, jid, password, readyfile):
        super().__init__(jid, password)
        self.readyfile = readyfile
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("disconnected", self.on_disconnected)

    async def on_start(self, _event):
        # The roster is not needed; announce at once, with the application's elements.
        self.send_raw(presence_xml())
        with open(self.readyfile + ".tmp", "w") as f:
            f.write(str(self.boundjid) + "\n")
        os.replace(self.readyfile + ".tmp", self.readyfile)

    def on_disconnected(self, _event):
        # Keep coming back, like the desktop program does.
        asyncio.get_event_loop().call_later(1.0, self.connect, self.address)


def main():
    host, port, ca, jid, password, resource, readyfile = sys.argv[1:8]
    logging.basicConfig(level=logging.WARNING)
    xmpp = Companion("%s/%s" % (jid, resource), password, readyfile)
    xmpp.ca_certs = ca
    xmpp.address = (host, int(port))
    xmpp.connect(address=(host, int(port)), force_starttls=True)
    xmpp.loop.run_forever()


if __name__ == "__main__":
    main()
