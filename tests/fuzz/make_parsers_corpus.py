#!/usr/bin/env python3
"""Writes the seed inputs of the property-list, gzip, launch-URL and XMPP-stream fuzz
targets into corpus/<target>: small valid inputs of each kind, and the damaged forms that
once went wrong."""
import gzip
import os
import plistlib
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- property lists: a defaults file, a keychain file, both forms
record = {"name": "Office", "address": "10.0.0.2", "port": 5901, "version": 6261, "quality": 3,
          "encodingsArray": [7, 16, -239], "password": b"\x00" * 32, "_passwordsEncrypted": True,
          "isPalmdeck": True, "hostIPs": ["10.0.0.2"], "screenWidth": 1024}
defaults = {"doBonjourDiscovery": True, "lastSavedVersion": 6261, "jingleUsername": "anna@example.com",
            "manualServerList": {"manualServer0": record}, "bonjourServerList": {}, "serverList": {}}
keychain = {"version": 1, "items": [{"service": "QLCrypt", "account": "k", "secret": b"\x01" * 32}]}
for name, value in [("defaults", defaults), ("keychain", keychain), ("record", {"l": {"a": record}})]:
    write("property_list", name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    write("property_list", name + ".bin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
write("property_list", "nul_in_string.bin", plistlib.dumps({"name": "\u00e9\x00x"}, fmt=plistlib.FMT_BINARY))
write("property_list", "nul_in_key.bin", plistlib.dumps({"k\x00": "v"}, fmt=plistlib.FMT_BINARY))
write("property_list", "nul_reference.xml",
      '<?xml version="1.0"?><plist version="1.0"><dict><key>k</key><string>a&#0;b</string></dict></plist>')
# Texts that are not UTF-8 (the binary writer once cut them at the first bad byte).
write("property_list", "not_utf8.xml",
      b'<?xml version="1.0"?><plist version="1.0"><dict><key>quali\xf5y</key><integer>3</integer>'
      b'<key>name</key><string>caf\xc3</string><key>quali</key><integer>4</integer></dict></plist>')
write("property_list", "dates_and_reals.bin",
      plistlib.dumps({"d": __import__("datetime").datetime(2014, 2, 14, 20, 0, 0), "r": 0.75, "big": 2**63 - 1},
                     fmt=plistlib.FMT_BINARY))

# ---- gzip: one member, several, zlib, and the damaged forms
text = b"manualServer0 Office 10.0.0.2 5901 " * 40
one = gzip.compress(text, mtime=0)
write("gzip", "one_member", one)
write("gzip", "two_members", one + gzip.compress(b"second", mtime=0))
write("gzip", "zlib", zlib.compress(text))
write("gzip", "trailing_garbage", one + b"garbage")
write("gzip", "truncated", one[: len(one) // 2])
write("gzip", "empty_member", gzip.compress(b"", mtime=0))

# ---- launch URLs
for i, url in enumerate([
        "quenlo://127.0.0.1:5900?forceConnection=1",
        "quenlo://anna:secret@office.example.com:5901?vncPassword=pw&name=Office&computerType=0",
        "quenlo://[::1]:5902?temporary=1&savePassword=0",
        "quenlo://host?sshEnabled=1&sshHost=gw.example.com&sshUsername=u&sshPassword=p&bonjourID=x",
        "quenlo://host:65536", "quenlo://host:0", "quenlo://host:-1", "quenlo://host:4294973196",
        "quenlo://h%41st/?port=5901&name=%E2%9C%93", "quenlo://:5900", "other://host"]):
    write("launch_url", "url%02d" % i, url)

# ---- XMPP streams (byte 0: the piece size)
header = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='1' version='1.0'>"
features = ("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><mechanisms "
            "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms></stream:features>")
streams = {
    "login": header + features + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + header +
             "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>AHVzZXI=</challenge>"
             "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" + header +
             "<iq type='result' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>me@example.com/Quenlo</jid></bind></iq>",
    "presence": header + "<presence from='other@example.com/x' to='me@example.com/Quenlo'><show>away</show>"
                "<c node='n' ver='v'/></presence><message to='me@example.com/Quenlo'><body>1 &lt; 2</body></message>",
    "auth_out": "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AHVzZXIAcGFzcw==</auth>",
    "doctype": "<!DOCTYPE s [<!ENTITY e 'x'>]>" + header + "<x>&e;</x>",
    "deep": header + "<a>" * 60 + "</a>" * 60,
    "error": header + "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>",
}
for name, body in streams.items():
    for piece in (0, 3, 40):
        write("xmpp_stream", "%s_%d" % (name, piece), bytes([piece]) + body.encode())
