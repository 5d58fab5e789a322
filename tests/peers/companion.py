#!/usr/bin/python3
"""A stand-in for the desktop companion server, written on slixmpp and libnice (through
GObject introspection), independent of the client's own XMPP and tunnel code.

It signs in to the user's account as another resource and announces itself with the
application's presence elements (empty-namespace children of a jabber:client presence;
flags as "true"/"false"; addresses joined with ";"). When a client of the account shows
up it sends it an application list, a current-application report and a wake request.
It answers wake and execute requests of its own account with a result (and anyone
else's with "forbidden"), accepts peer-to-peer tunnels (Jingle with the tunnel
description, ICE through libnice's reliable agent in the Google or RFC 5245 dialect) and
relays each to a local service: "cindralTunnel" to the VNC server, "cindralTunnelRdp" to
the RDP port (by default a built-in echo service). With COMPANION_STREAM_KEY (16
characters) the VNC relay speaks the encrypted stream on the tunnel's side. It leaves with an unavailable presence
on SIGTERM.

Every stanza it takes and every tunnel it serves is written as one JSON line to the
events file, for the tests.

Usage: companion.py HOST PORT CA_FILE JID PASSWORD RESOURCE READYFILE EVENTSFILE
The announced values come from the COMPANION_* environment variables set by companion.sh.
"""
import asyncio
import base64
import ctypes
import faulthandler
import hashlib
import hmac
import json
import logging
import os
import signal
import socket
import sys
import threading
import time
import uuid
from xml.etree import ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

import gi

gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gio, Nice  # noqa: E402

import slixmpp  # noqa: E402
from slixmpp.xmlstream.handler import Callback  # noqa: E402
from slixmpp.xmlstream.matcher.base import MatcherBase  # noqa: E402

NS_CLIENT = "jabber:client"
NS_JINGLE = "urn:xmpp:jingle:1"
NS_TUNNEL = "http://www.google.com/talk/tunnel"
NS_P2P = "http://www.google.com/transport/p2p"
NS_ICE = "urn:xmpp:jingle:transports:ice-udp:1"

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

APPS = [("Terminal", "xterm"), ("Text Editor", "gedit")]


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


def child(xml, name):
    """The first direct child called `name` (slixmpp may put unqualified children in the
    stream's namespace)."""
    for c in xml:
        if c.tag == name or c.tag.endswith("}" + name):
            return c
    return None


def child_text(xml, name):
    c = child(xml, name)
    return (c.text or "") if c is not None else ""


class ChildMatcher(MatcherBase):
    """Matches iq stanzas that carry a direct child with one of the given tags."""

    def __init__(self, tags):
        super().__init__(tags)

    def match(self, stanza):
        if stanza.xml.tag != "{%s}iq" % NS_CLIENT:
            return False
        return any(child(stanza.xml, t) is not None for t in self._criteria)


# --- libnice on a GLib thread ---------------------------------------------------------

class GlibThread:
    def __init__(self):
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.context.push_thread_default()
        self.loop.run()

    def call(self, fn, *args):
        src = GLib.idle_source_new()
        src.set_callback(lambda *_: (fn(*args), False)[1])
        src.attach(self.context)


_glib = ctypes.CDLL("libglib-2.0.so.0")
_glib.g_strdup.restype = ctypes.c_void_p
_glib.g_strdup.argtypes = [ctypes.c_char_p]
# The introspection binding misreads the candidate's fields after the address; the user
# name and password sit at these offsets of NiceCandidate (libnice 0.1.21, 64-bit).
CAND_USERNAME, CAND_PASSWORD = 112, 120


def boxed_pointer(obj):
    return ctypes.c_void_p.from_address(id(obj) + 16).value


def cand_get(cand, offset):
    p = ctypes.c_char_p.from_address(boxed_pointer(cand) + offset).value
    return p.decode() if p else ""


def cand_set(cand, offset, text):
    ctypes.c_void_p.from_address(boxed_pointer(cand) + offset).value = _glib.g_strdup(text.encode())


def parse_sdp_line(line):
    # a=candidate:FOUNDATION COMPONENT TRANSPORT PRIORITY IP PORT typ TYPE ...
    f = line.split(":", 1)[1].split()
    return {"foundation": f[0], "priority": f[3], "ip": f[4], "port": f[5], "type": f[7]}


GOOGLE_TYPES = {"host": "local", "srflx": "stun", "prflx": "stun", "relay": "relay"}
ICE_TYPES = {"local": "host", "stun": "srflx", "relay": "relay", "host": "host", "srflx": "srflx", "prflx": "prflx"}


class Tunnel:
    """One accepted tunnel: a non-controlling reliable agent, relayed to a TCP port."""

    def __init__(self, comp, peer, sid, rfc, port, key=None):
        self.comp, self.peer, self.sid, self.rfc, self.port = comp, peer, sid, rfc, port
        # The encrypted stream: AES-128 in counter mode, each direction its own key stream
        # from an all-zero counter block.
        self.decrypt = self.encrypt = None
        if key:
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
            self.decrypt = Cipher(algorithms.AES(key), modes.CTR(bytes(16))).decryptor()
            self.encrypt = Cipher(algorithms.AES(key), modes.CTR(bytes(16))).encryptor()
        self.agent = None
        self.stream = 0
        self.tcp = None
        self.pending = []  # tunnel bytes that arrived before the TCP connection
        self.ended = {"tunnel": False, "tcp": False}
        self.closed = False
        self.bytes = {"in": 0, "out": 0}
        self.pair = ""
        self.credentials = False
        self.queues = {}

    # All of the following runs on the GLib thread.
    def start(self, remote):
        g = self.comp.glib
        compat = Nice.Compatibility.RFC5245 if self.rfc else Nice.Compatibility.GOOGLE
        a = Nice.Agent.new_reliable(g.context, compat)
        self.agent = a
        a.props.controlling_mode = False
        a.props.upnp = False
        a.props.ice_tcp = False
        # The tests' traffic stays on loopback.
        local = Nice.Address()
        local.set_from_string("127.0.0.1")
        a.add_local_address(local)
        turn = self.comp.turn
        if self.rfc and turn:
            a.props.stun_server = turn["host"]
            a.props.stun_server_port = turn["port"]
            if os.environ.get("COMPANION_FORCE_RELAY") == "1":
                a.props.force_relay = True
        self.stream = a.add_stream(1)
        if self.rfc and turn:
            a.set_relay_info(self.stream, 1, turn["host"], turn["port"], turn["user"], turn["password"], Nice.RelayType.UDP)
        a.connect("candidate-gathering-done", self.on_gathered)
        a.connect("component-state-changed", self.on_state)
        a.connect("new-selected-pair-full", self.on_pair)
        io = a.get_io_stream(self.stream, 1)
        self.nin, self.nout = io.get_input_stream(), io.get_output_stream()
        self.io = io
        # A read must be pending before ICE starts, or no STUN is processed.
        self.nin.read_bytes_async(65536, GLib.PRIORITY_DEFAULT, None, self.on_tunnel_read)
        self.add_remote(remote)
        a.gather_candidates(self.stream)

    def add_remote(self, transport):
        if transport is None:
            return
        a = self.agent
        if self.rfc and transport.get("ufrag"):
            a.set_remote_credentials(self.stream, transport.get("ufrag"), transport.get("pwd", ""))
        cands = []
        for i, c in enumerate(transport):
            ip = c.get("ip" if self.rfc else "address")
            typ = ICE_TYPES.get(c.get("type", ""), "host")
            prio = c.get("priority" if self.rfc else "preference", "1")
            found = c.get("foundation", str(i + 1)) if self.rfc else str(i + 1)
            line = "a=candidate:%s 1 UDP %s %s %s typ %s" % (found, prio, ip, c.get("port"), typ)
            cand = a.parse_remote_candidate_sdp(self.stream, line)
            if cand is None:
                continue
            if not self.rfc:
                cand_set(cand, CAND_USERNAME, c.get("username", ""))
                cand_set(cand, CAND_PASSWORD, c.get("password", ""))

            cands.append(cand)
        if cands:
            a.set_remote_candidates(self.stream, 1, cands)
        # libnice answers checks only once the stream has remote credentials; in the Google
        # dialect the candidates' own stand in, set after the candidates themselves.
        if not self.rfc and not self.credentials and len(transport) and transport[0].get("username"):
            a.set_remote_credentials(self.stream, transport[0].get("username"), transport[0].get("password", ""))
            self.credentials = True

    def on_gathered(self, agent, stream):
        parts = []
        if self.rfc:
            ok, ufrag, pwd = agent.get_local_credentials(self.stream)
            parts.append("<transport xmlns='%s' ufrag=%s pwd=%s>" % (NS_ICE, quoteattr(ufrag), quoteattr(pwd)))
        else:
            parts.append("<transport xmlns='%s'>" % NS_P2P)
        for n, cand in enumerate(agent.get_local_candidates(self.stream, 1)):
            f = parse_sdp_line(agent.generate_local_candidate_sdp(cand))
            if self.rfc:
                parts.append("<candidate component='1' foundation=%s generation='0' id='k%d' ip=%s network='0' port=%s "
                             "priority=%s protocol='udp' type=%s/>" % (
                                 quoteattr(f["foundation"]), n, quoteattr(f["ip"]), quoteattr(f["port"]),
                                 quoteattr(f["priority"]), quoteattr(f["type"])))
            else:
                parts.append("<candidate name='tcp' address=%s port=%s preference=%s username=%s password=%s "
                             "protocol='udp' generation='0' network='0' type=%s/>" % (
                                 quoteattr(f["ip"]), quoteattr(f["port"]), quoteattr(f["priority"]),
                                 quoteattr(cand_get(cand, CAND_USERNAME)), quoteattr(cand_get(cand, CAND_PASSWORD)),
                                 quoteattr(GOOGLE_TYPES.get(f["type"], "local"))))
        parts.append("</transport>")
        self.comp.to_xmpp(self.comp.send_jingle, self.peer, self.sid, "session-accept",
                          "<content creator='initiator' name='tunnel'>%s</content>" % "".join(parts))

    def on_pair(self, agent, stream, component, local, remote):
        try:
            self.pair = "%s-%s" % (parse_sdp_line(agent.generate_local_candidate_sdp(local))["type"],
                                   parse_sdp_line(agent.generate_local_candidate_sdp(remote))["type"])
        except Exception:  # noqa: BLE001
            self.pair = "?"

    def on_state(self, agent, stream, component, state):
        if state == int(Nice.ComponentState.READY) and self.tcp is None and not self.closed:
            self.tcp = "connecting"
            client = Gio.SocketClient.new()
            client.connect_to_host_async("127.0.0.1", self.port, None, self.on_tcp)
        elif state == int(Nice.ComponentState.FAILED):
            self.ended["tunnel"] = True
            self.finish("failed")

    def on_tcp(self, client, result):
        try:
            conn = client.connect_to_host_finish(result)
        except GLib.Error:
            self.finish("no-service")
            return
        self.tcp = conn
        self.tin, self.tout = conn.get_input_stream(), conn.get_output_stream()
        self.comp.record({"kind": "tunnel-open", "from": self.peer, "sid": self.sid, "rfc": self.rfc,
                         "pair": self.pair, "port": self.port})
        if self.pending:
            self.write_all(self.tout, b"".join(self.pending), lambda: None)
        self.pending = []
        if self.ended["tunnel"]:
            self.shut_tcp()
        self.tin.read_bytes_async(65536, GLib.PRIORITY_DEFAULT, None, self.on_tcp_read)

    def write_all(self, stream, data, then):
        """Queues data for a stream; GIO streams take one operation at a time, so the
        writes of each stream go one after the other, each calling `then` when done."""
        queue = self.queues.setdefault(id(stream), [])
        queue.append((data, then))
        if len(queue) == 1:
            self._write_next(stream, queue)

    def _write_next(self, stream, queue):
        data, then = queue[0]

        def done(s, res):
            try:
                n = s.write_bytes_finish(res)
            except GLib.Error:
                self.finish("write-failed")
                return
            if n < len(queue[0][0]):
                queue[0] = (queue[0][0][n:], queue[0][1])
            else:
                _, cb = queue.pop(0)
                cb()
            if queue and not self.closed:
                self._write_next(stream, queue)
        stream.write_bytes_async(GLib.Bytes.new(data), GLib.PRIORITY_DEFAULT, None, done)

    def on_tunnel_read(self, stream, result):
        if self.closed:
            return
        try:
            data = stream.read_bytes_finish(result).get_data()
        except GLib.Error:
            data = b""
        if not data:
            self.ended["tunnel"] = True
            if isinstance(self.tcp, Gio.SocketConnection):
                self.shut_tcp()
            self.maybe_done()
            return
        self.bytes["in"] += len(data)
        if self.decrypt:
            data = self.decrypt.update(data)
        rearm = lambda: self.closed or self.nin.read_bytes_async(65536, GLib.PRIORITY_DEFAULT, None, self.on_tunnel_read)  # noqa: E731
        if isinstance(self.tcp, Gio.SocketConnection):
            self.write_all(self.tout, data, rearm)
        else:
            self.pending.append(data)
            rearm()

    def shut_tcp(self):
        # After the bytes still queued for the service.
        self.write_all(self.tout, b"", lambda: self.closed or self.tcp.get_socket().shutdown(False, True))

    def on_tcp_read(self, stream, result):
        if self.closed:
            return
        try:
            data = stream.read_bytes_finish(result).get_data()
        except GLib.Error:
            data = b""
        if not data:
            self.ended["tcp"] = True
            # The pseudo-TCP connection sends its FIN after what it holds.
            self.write_all(self.nout, b"", lambda: self.closed or self.nout.close_async(
                GLib.PRIORITY_DEFAULT, None, lambda *_: None))
            self.maybe_done()
            return
        self.bytes["out"] += len(data)
        if self.encrypt:
            data = self.encrypt.update(data)
        self.write_all(self.nout, data, lambda: self.closed or self.tin.read_bytes_async(
            65536, GLib.PRIORITY_DEFAULT, None, self.on_tcp_read))

    def maybe_done(self):
        if self.ended["tunnel"] and self.ended["tcp"]:
            # Give the last bytes and the FIN time to leave before the agent goes.
            GLib.timeout_add(500, lambda: (self.finish("done"), False)[1])

    def finish(self, why):
        if self.closed:
            return
        self.closed = True
        self.comp.record({"kind": "tunnel-closed", "sid": self.sid, "why": why, "in": self.bytes["in"],
                         "out": self.bytes["out"]})
        if isinstance(self.tcp, Gio.SocketConnection):
            self.tcp.close(None)
        self.comp.to_xmpp(self.comp.send_jingle, self.peer, self.sid, "session-terminate",
                          "<reason><success/></reason>")
        self.comp.tunnels.pop(self.sid, None)
        if self.agent is not None:
            agent = self.agent
            agent.close_async(lambda *_: None)


# --- XMPP side ------------------------------------------------------------------------

class Companion(slixmpp.ClientXMPP):
    def __init__(self, jid, password, readyfile, eventsfile):
        super().__init__(jid, password)
        self.readyfile = readyfile
        self.eventsfile = eventsfile
        self.leaving = False
        self.clients_seen = set()
        self.tunnels = {}
        self.glib = GlibThread()
        self.turn = None
        secret = os.environ.get("COMPANION_TURN_SECRET")
        if secret:
            user = "%d:companion" % (int(time.time()) + 86400)
            password = base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest()).decode()
            self.turn = {"host": "127.0.0.1", "port": int(os.environ["COMPANION_TURN_PORT"]), "user": user,
                         "password": password}
        self.ports = {"cindralTunnel": int(os.environ.get("COMPANION_VNC_PORT", "0") or 0),
                      "cindralTunnelRdp": int(os.environ.get("COMPANION_RDP_PORT", "0") or 0)}
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.add_event_handler("presence_available", self.on_presence)
        self.add_event_handler("presence_unavailable", self.on_presence)
        self.register_handler(Callback("app requests", ChildMatcher(["host-mac-address", "execute-request"]),
                                       self.on_request))
        self.register_handler(Callback("jingle", ChildMatcher(["jingle"]), self.on_jingle))

    def record(self, record):
        line = json.dumps(record) + "\n"
        with open(self.eventsfile, "a") as f:
            f.write(line)

    def to_xmpp(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def own(self, jid):
        return jid.bare == self.boundjid.bare and jid.full != self.boundjid.full

    async def on_start(self, _event):
        # The roster is not needed; announce at once, with the application's elements.
        self.send_raw(presence_xml())
        with open(self.readyfile + ".tmp", "w") as f:
            f.write(str(self.boundjid) + "\n")
        os.replace(self.readyfile + ".tmp", self.readyfile)

    def on_disconnected(self, _event):
        if self.leaving:
            self.loop.stop()
            return
        # Keep coming back, like the desktop program does.
        asyncio.get_event_loop().call_later(1.0, self.connect, self.address)

    def on_presence(self, pres):
        frm = pres["from"]
        self.record({"kind": "presence", "from": str(frm), "type": pres["type"], "xml": str(pres),
                     "tags": [c.tag for c in pres.xml], "own": self.own(frm)})
        if not self.own(frm) or child(pres.xml, "client") is None or pres["type"] == "unavailable":
            if pres["type"] == "unavailable":
                self.clients_seen.discard(frm.full)
            return
        if frm.full in self.clients_seen:
            return
        self.clients_seen.add(frm.full)
        to = quoteattr(frm.full)
        apps = "".join("<available-app xmlns=''><app-name>%s</app-name><app-display-name>%s</app-display-name>"
                       "</available-app>" % (escape(n), escape(d)) for d, n in APPS)
        self.send_raw("<iq type='set' to=%s id='apps-%s'>%s</iq>" % (to, uuid.uuid4().hex[:8], apps))
        self.send_raw("<iq type='set' to=%s id='cur-%s'><current-app-name xmlns=''>Terminal</current-app-name>"
                      "<current-app-title xmlns=''>~ - bash</current-app-title></iq>" % (to, uuid.uuid4().hex[:8]))
        self.send_raw("<iq type='set' to=%s id='wol-%s'><host-mac-address xmlns=''>02:00:00:00:00:aa</host-mac-address>"
                      "<host-ips xmlns=''>192.0.2.20</host-ips></iq>" % (to, uuid.uuid4().hex[:8]))

    def on_request(self, iq):
        frm = iq["from"]
        kind = "wol" if child(iq.xml, "host-mac-address") is not None else "execute"
        itype = iq["type"]
        if itype not in ("set", "get") and itype:
            return
        to, iid = quoteattr(str(frm)), quoteattr(iq["id"])
        if itype == "get":
            self.send_raw("<iq type='error' to=%s id=%s><error type='cancel'><service-unavailable "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % (to, iid))
            return
        if not self.own(frm):
            self.record({"kind": kind + "-refused", "from": str(frm)})
            self.send_raw("<iq type='error' to=%s id=%s><error type='auth'><forbidden "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % (to, iid))
            return
        record = {"kind": kind, "from": str(frm)}
        if kind == "wol":
            record["mac"] = child_text(iq.xml, "host-mac-address")
            record["ips"] = child_text(iq.xml, "host-ips")
        else:
            record["request"] = child_text(iq.xml, "execute-request")
        self.record(record)
        self.send_raw("<iq type='result' to=%s id=%s/>" % (to, iid))

    def send_jingle(self, peer, sid, action, inner):
        self.send_raw("<iq type='set' to=%s id='j-%s'><jingle xmlns='%s' action='%s' sid=%s>%s</jingle></iq>" % (
            quoteattr(peer), uuid.uuid4().hex[:8], NS_JINGLE, action, quoteattr(sid), inner))

    def on_jingle(self, iq):
        if iq["type"] != "set":
            return
        frm = iq["from"]
        jingle = iq.xml.find("{%s}jingle" % NS_JINGLE)
        action, sid = jingle.get("action"), jingle.get("sid", "")
        to, iid = quoteattr(str(frm)), quoteattr(iq["id"])
        if not self.own(frm):
            self.send_raw("<iq type='error' to=%s id=%s><error type='auth'><forbidden "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % (to, iid))
            return
        self.send_raw("<iq type='result' to=%s id=%s/>" % (to, iid))
        content = jingle.find("{%s}content" % NS_JINGLE)
        if action == "session-initiate":
            desc = content.find("{%s}description/{%s}type" % (NS_TUNNEL, NS_TUNNEL)) if content is not None else None
            transport = None
            rfc = False
            if content is not None:
                transport = content.find("{%s}transport" % NS_ICE)
                rfc = transport is not None
                if transport is None:
                    transport = content.find("{%s}transport" % NS_P2P)
            name = desc.text if desc is not None else ""
            port = self.ports.get(name, 0)
            self.record({"kind": "tunnel-request", "from": str(frm), "sid": sid, "description": name, "rfc": rfc})
            if not port or transport is None:
                self.send_jingle(str(frm), sid, "session-terminate", "<reason><unsupported-applications/></reason>")
                return
            key = os.environ.get("COMPANION_STREAM_KEY", "").encode() if name == "cindralTunnel" else b""
            t = Tunnel(self, str(frm), sid, rfc, port, key if len(key) == 16 else None)
            self.tunnels[sid] = t
            remote = [dict(c.attrib) for c in transport]
            attrs = dict(transport.attrib)

            class Remote(list):
                def get(self, k, d=None):
                    return attrs.get(k, d)
            self.glib.call(t.start, Remote(remote))
        elif action == "transport-info" and sid in self.tunnels and content is not None:
            t = self.tunnels[sid]
            transport = content.find("{%s}transport" % (NS_ICE if t.rfc else NS_P2P))
            if transport is not None:
                attrs = dict(transport.attrib)

                class Remote(list):
                    def get(self, k, d=None):
                        return attrs.get(k, d)
                self.glib.call(t.add_remote, Remote([dict(c.attrib) for c in transport]))
        elif action == "session-terminate" and sid in self.tunnels:
            t = self.tunnels[sid]
            self.glib.call(t.finish, "terminated")

    def leave(self):
        # Say goodbye: the client learns that this computer went away.
        self.leaving = True
        self.send_raw("<presence type='unavailable'/>")
        self.disconnect(wait=1.0)
        self.loop.call_later(3.0, self.loop.stop)


async def echo_service(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


def main():
    host, port, ca, jid, password, resource, readyfile, eventsfile = sys.argv[1:9]
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # stacks to the log, for debugging
    logging.basicConfig(level=logging.DEBUG if os.environ.get("COMPANION_DEBUG") else logging.WARNING)
    xmpp = Companion("%s/%s" % (jid, resource), password, readyfile, eventsfile)
    if not xmpp.ports["cindralTunnelRdp"]:
        server = xmpp.loop.run_until_complete(asyncio.start_server(echo_service, "127.0.0.1", 0))
        xmpp.ports["cindralTunnelRdp"] = server.sockets[0].getsockname()[1]
    xmpp.ca_certs = ca
    xmpp.address = (host, int(port))
    xmpp.loop.add_signal_handler(signal.SIGTERM, xmpp.leave)
    xmpp.connect(address=(host, int(port)), force_starttls=True)
    xmpp.loop.run_forever()


if __name__ == "__main__":
    main()
