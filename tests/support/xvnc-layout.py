#!/usr/bin/env python3
# Sets the monitors of an Xvnc desktop as a VNC viewer asks for them (ExtendedDesktopSize's
# SetDesktopSize): the server makes one RandR output per screen, which the desktop's
# applications see come and go as monitors do. Exits 0 once the server took the layout.
#   xvnc-layout.py UNIX-SOCKET WxH+X+Y [WxH+X+Y ...]
import socket
import struct
import sys

screens = []
for arg in sys.argv[2:]:
    size, x, y = arg.split("+")
    w, h = size.split("x")
    screens.append((int(w), int(h), int(x), int(y)))

sock = socket.socket(socket.AF_UNIX)
sock.settimeout(20)
sock.connect(sys.argv[1])


def recv(n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            sys.exit("the server closed the connection")
        data += chunk
    return data


recv(12)
sock.sendall(b"RFB 003.008\n")
types = recv(recv(1)[0])
if 1 not in types:
    sys.exit("the server wants a login")
sock.sendall(b"\x01")
if struct.unpack(">I", recv(4))[0] != 0:
    sys.exit("refused")
sock.sendall(b"\x01")  # shared: other viewers stay
recv(4 + 16)  # size and pixel format (32 bits per pixel)
recv(struct.unpack(">I", recv(4))[0])
sock.sendall(struct.pack(">BxHi", 2, 1, -308))  # SetEncodings: ExtendedDesktopSize only (and Raw)
sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, 1, 1))  # the update that carries the answer
width = max(x + w for w, h, x, y in screens)
height = max(y + h for w, h, x, y in screens)
message = struct.pack(">BxHHBx", 251, width, height, len(screens))
for i, (w, h, x, y) in enumerate(screens):
    message += struct.pack(">IHHHHI", i + 1, x, y, w, h, 0)
sock.sendall(message)
while True:
    if recv(1)[0] != 0:
        sys.exit("unexpected message")
    recv(1)
    for _ in range(struct.unpack(">H", recv(2))[0]):
        x, y, w, h, encoding = struct.unpack(">HHHHi", recv(12))
        if encoding == 0:
            recv(w * h * 4)
        elif encoding == -308:
            count = recv(1)[0]
            recv(3)
            recv(16 * count)
            # y is the status of the request: 0 when the layout was taken.
            sys.exit(0 if y == 0 else "layout refused (%d)" % y)
        else:
            sys.exit("unexpected rectangle %d" % encoding)
