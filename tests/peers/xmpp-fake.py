#!/usr/bin/python3
"""Fake XMPP servers on 127.0.0.1 that a client must refuse.

  nostarttls  answers the stream header with features that offer SASL PLAIN but no
              STARTTLS (as a server would look after someone stripped the offer);
              records every byte the client sends.
  wrongname   offers STARTTLS and, after <proceed/>, presents a certificate that the
              test CA signed for another host name.
  wrongname-tls  the same certificate from the first byte.

Usage: xmpp-fake.py STATEDIR CERT KEY  (ports are printed as NAME=PORT lines, then READY)
"""
import os
import socket
import ssl
import sys
import threading

STREAM_NS = "http://etherx.jabber.org/streams"


def header(stream_id):
    return ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='%s' "
            "id='%s' from='localhost' version='1.0'>" % (STREAM_NS, stream_id)).encode()


def read_until(conn, marker, limit=65536):
    data = b""
    while marker not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data, False
        data += chunk
        if len(data) > limit:
            return data, False
    return data, True


def serve_nostarttls(conn, record):
    with open(record, "ab") as rec:
        data, ok = read_until(conn, b">")
        rec.write(data)
        rec.flush()
        if not ok:
            return
        conn.sendall(header("fake1") + b"<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                     b"<mechanism>PLAIN</mechanism></mechanisms></stream:features>")
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            rec.write(chunk)
            rec.flush()


def serve_wrongname(conn, ctx):
    data, ok = read_until(conn, b">")
    if not ok:
        return
    conn.sendall(header("fake2") + b"<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                 b"<required/></starttls></stream:features>")
    data, ok = read_until(conn, b"starttls")
    if not ok:
        return
    conn.sendall(b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
    serve_tls(conn, ctx)


def serve_tls(conn, ctx):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        return  # the client refused the certificate, as it must
    try:
        data, ok = read_until(tls, b">")
        if ok:
            tls.sendall(header("fake3") + b"<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                        b"<mechanism>PLAIN</mechanism></mechanisms></stream:features>")
            while tls.recv(4096):
                pass
    except (ssl.SSLError, OSError):
        pass


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def accept_loop(sock, handler):
    while True:
        conn, _ = sock.accept()

        def run(c=conn):
            try:
                handler(c)
            except OSError:
                pass
            finally:
                try:
                    c.close()
                except OSError:
                    pass

        threading.Thread(target=run, daemon=True).start()


def main():
    statedir, cert, key = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    record = os.path.join(statedir, "nostarttls.record")
    open(record, "wb").close()
    servers = {
        "NOSTARTTLS_PORT": (listen(), lambda c: serve_nostarttls(c, record)),
        "WRONGNAME_PORT": (listen(), lambda c: serve_wrongname(c, ctx)),
        "WRONGNAME_TLS_PORT": (listen(), lambda c: serve_tls(c, ctx)),
    }
    for name, (sock, handler) in servers.items():
        print("%s=%d" % (name, sock.getsockname()[1]), flush=True)
        threading.Thread(target=accept_loop, args=(sock, handler), daemon=True).start()
    print("RECORD=%s" % record, flush=True)
    print("READY", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
